// IpcRouter: finds the broker-side handler of a forwarded call. One per policy: a
// sorted map from IPC tag to the dispatcher of that tag's subsystem, plus the router's
// own Ping1 and Ping2 definitions, which every target may call.
//
//   IpcRouter router;
//   router.AddDispatcher(std::make_unique<ThreadDispatcher>(), {IpcTag::kNtOpenThread});
//   if (auto match = router.FindHandler(tag, params)) match->handler(match->dispatcher, ...);
//
// The map is built before any target uses the router and is not changed afterwards;
// FindHandler may then run on many threads at once.
#ifndef SANDBOX_WIN_SRC_IPC_IPC_ROUTER_H_
#define SANDBOX_WIN_SRC_IPC_IPC_ROUTER_H_

#include <stdint.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "sandbox/win/src/ipc/dispatcher.h"
#include "sandbox/win/src/ipc/ipc_call_info.h"
#include "sandbox/win/src/ipc/ipc_tags.h"

namespace sandbox {

class IpcRouter {
 public:
  struct HandlerMatch {
    Dispatcher* dispatcher;
    Dispatcher::Handler handler;
  };

  IpcRouter();
  IpcRouter(const IpcRouter&) = delete;
  IpcRouter& operator=(const IpcRouter&) = delete;

  // The handler of a request with `tag` and `params`: the ping definitions first, else
  // the first matching definition of the dispatcher mapped to `tag`; nullopt when there
  // is none (including a tag this router does not serve).
  virtual std::optional<HandlerMatch> FindHandler(uint32_t tag, const IpcParams& params);

  // Asks the dispatcher of `tag` to install its interceptions through `installer`.
  // True for the ping tags (nothing to install); false for a tag with no dispatcher.
  virtual bool SetupService(void* installer, uint32_t tag);

  virtual ~IpcRouter();

  // Takes `dispatcher` and maps each of `tags` to it (a tag mapped before is mapped
  // again). Must be done before the router serves any target.
  Dispatcher* AddDispatcher(std::unique_ptr<Dispatcher> dispatcher,
                            std::initializer_list<IpcTag> tags);

  // Whether a dispatcher is mapped to `tag`.
  bool Serves(uint32_t tag) const { return dispatchers_.count(tag) != 0; }

 private:
  std::unique_ptr<Dispatcher> ping_;
  std::vector<std::unique_ptr<Dispatcher>> owned_;
  std::map<uint32_t, Dispatcher*> dispatchers_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_IPC_ROUTER_H_
