// IpcServer: the broker side of one target's IPC area. Start lays out the control block
// and the channels in the broker's view of the shared section, gives the target its own
// handles of each channel's event pair and of the broker-alive mutex, and registers a
// wait on every ping event with the broker's WaitPool. Each signal of a ping event then
// serves one request on a pool thread: copy it out of the shared buffer, check it,
// parse it, route it through the IpcRouter, and write the answer back.
//
//   IpcServer server(&wait_pool, &router, process, pid);
//   if (SandboxResult r = server.Start(std::move(section.view), kIpcAreaSize,
//                                      kIpcChannelSize); r != kSandboxOk) ...
//
// The destructor unregisters the server's waits (waiting for a request that is being
// served), then unmaps the view. The router, the wait pool and the process handle must
// outlive the server.
#ifndef SANDBOX_WIN_SRC_IPC_IPC_SERVER_WIN_H_
#define SANDBOX_WIN_SRC_IPC_IPC_SERVER_WIN_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_mapped_view_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/ipc/ipc_channel_format.h"
#include "sandbox/win/src/ipc/ipc_router.h"
#include "sandbox/win/src/ipc/wait_pool_win.h"
#include "sandbox/win/src/sandbox_result.h"

namespace sandbox {

class IpcServer {
 public:
  IpcServer(WaitPool* wait_pool, IpcRouter* router, HANDLE target_process,
            uint32_t target_process_id);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Takes the view (whose first `ipc_size` bytes are the IPC area) and starts serving.
  // kSandboxIpcSetupFailed (4) when `channel_size` is not a multiple of 32, is larger
  // than `ipc_size` or leaves room for no channel, or when an event or a duplicate
  // cannot be made or a wait cannot be registered; kSandboxUnexpectedCall (8) when
  // started before. The channel count is written last, so a target sees either no
  // channel or all of them ready.
  [[nodiscard]] SandboxResult Start(base::win::ScopedMappedView view, uint32_t ipc_size,
                                    uint32_t channel_size);

  // The broker's view of the IPC area (null before Start).
  volatile uint8_t* ipc_area() const { return static_cast<volatile uint8_t*>(view_.get()); }
  size_t channel_count() const { return channels_.size(); }

 private:
  struct Channel {
    base::win::ScopedHandle ping;
    base::win::ScopedHandle pong;
    uint32_t channel_size = 0;
    volatile uint8_t* buffer = nullptr;
    volatile ChannelControl* control = nullptr;
    IpcServer* server = nullptr;
  };

  static void CALLBACK OnPing(void* context, BOOLEAN timed_out);
  void ServeRequest(Channel* channel);

  WaitPool* const wait_pool_;
  IpcRouter* const router_;
  const HANDLE target_process_;
  const uint32_t target_process_id_;
  std::vector<std::unique_ptr<Channel>> channels_;
  // The destructor unregisters the waits before the channels and the view go away.
  base::win::ScopedMappedView view_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_IPC_SERVER_WIN_H_
