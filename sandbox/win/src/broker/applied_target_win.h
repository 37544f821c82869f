// AppliedTarget: what a policy holds once the broker has applied it to a created
// process: the broker's hold on the process (TargetProcess), the router of the
// target's requests, and the IPC server that answers them over the target's shared
// section. Destroying it stops the server first (its waits are unregistered and the
// view unmapped), then the router, then ends the process if it still runs.
#ifndef SANDBOX_WIN_SRC_BROKER_APPLIED_TARGET_WIN_H_
#define SANDBOX_WIN_SRC_BROKER_APPLIED_TARGET_WIN_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "sandbox/win/src/broker/target_process_win.h"
#include "sandbox/win/src/ipc/ipc_router.h"
#include "sandbox/win/src/ipc/ipc_server_win.h"
#include "sandbox/win/src/policy/policy_target.h"

namespace sandbox {

class AppliedTarget final : public PolicyTarget {
 public:
  // `served_tags`: the IPC tags the target's requests are answered for, ascending.
  AppliedTarget(std::unique_ptr<TargetProcess> process, std::unique_ptr<IpcRouter> router,
                std::vector<int> served_tags);
  ~AppliedTarget() override;
  AppliedTarget(const AppliedTarget&) = delete;
  AppliedTarget& operator=(const AppliedTarget&) = delete;

  uint32_t process_id() const override { return process_->process_id(); }
  std::vector<int> ServedIpcTags() const override { return served_tags_; }

  TargetProcess* process() const { return process_.get(); }
  IpcRouter* router() const { return router_.get(); }
  // Takes the started server of this target.
  void set_server(std::unique_ptr<IpcServer> server) { server_ = std::move(server); }
  IpcServer* server() const { return server_.get(); }

 private:
  // Destroyed in reverse order: the server (which uses the router and the process
  // handle) first.
  std::unique_ptr<TargetProcess> process_;
  std::unique_ptr<IpcRouter> router_;
  std::vector<int> served_tags_;
  std::unique_ptr<IpcServer> server_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_APPLIED_TARGET_WIN_H_
