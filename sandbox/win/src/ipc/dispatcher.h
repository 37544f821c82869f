// Dispatcher: the broker side of one subsystem of forwarded calls (files, processes and
// threads, ...). It holds a list of IPC definitions, each a tag, the exact parameter
// types of a request it accepts (up to 9) and the handler that serves it.
//
//   class ThreadDispatcher : public Dispatcher {
//    public:
//     ThreadDispatcher() {
//       AddDefinition({IpcTag::kNtOpenThread, {kIpcParamUint32, kIpcParamUint32},
//                      &ThreadDispatcher::OnOpenThread});
//     }
//   };
//
// Handlers run on wait-pool threads, several at once, and must be thread-safe.
#ifndef SANDBOX_WIN_SRC_IPC_DISPATCHER_H_
#define SANDBOX_WIN_SRC_IPC_DISPATCHER_H_

#include <stdint.h>

#include <initializer_list>
#include <vector>

#include "sandbox/win/src/ipc/ipc_call_info.h"
#include "sandbox/win/src/ipc/ipc_tags.h"

namespace sandbox {

class Dispatcher {
 public:
  // True: the call was served (outcome 0); false: refused (outcome 6).
  using Handler = bool (*)(Dispatcher* dispatcher, IpcInfo* info, const IpcParams& params);

  struct IpcDefinition {
    IpcDefinition(IpcTag tag, std::initializer_list<IpcParamType> types, Handler handler);
    uint32_t tag;
    uint32_t type_count;
    IpcParamType types[kMaxIpcParams];
    Handler handler;
  };

  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  virtual ~Dispatcher() = default;

  // The first definition whose tag and parameter types (count and each type) equal the
  // request's, or null.
  virtual const IpcDefinition* FindDefinition(uint32_t tag, const IpcParams& params) const;

  // Installs the interceptions in the target that this dispatcher's `tag` needs.
  // `installer` is the interception installer of the target being set up. The base
  // has nothing to install and returns true.
  virtual bool SetupService(void* installer, uint32_t tag);

 protected:
  void AddDefinition(const IpcDefinition& definition);

 private:
  std::vector<IpcDefinition> definitions_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_DISPATCHER_H_
