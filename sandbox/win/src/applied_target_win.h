// AppliedTarget: what a policy holds once the broker has applied it to a created
// process: the broker's hold on the process (TargetProcess) and what serves the
// target's requests. Destroying it ends the process if it still runs (TargetProcess).
#ifndef SANDBOX_WIN_SRC_APPLIED_TARGET_WIN_H_
#define SANDBOX_WIN_SRC_APPLIED_TARGET_WIN_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "sandbox/win/src/policy_target.h"
#include "sandbox/win/src/target_process_win.h"

namespace sandbox {

class AppliedTarget final : public PolicyTarget {
 public:
  // `served_tags`: the IPC tags the target's requests are answered for, ascending.
  AppliedTarget(std::unique_ptr<TargetProcess> process, std::vector<int> served_tags);
  ~AppliedTarget() override;
  AppliedTarget(const AppliedTarget&) = delete;
  AppliedTarget& operator=(const AppliedTarget&) = delete;

  uint32_t process_id() const override { return process_->process_id(); }
  std::vector<int> ServedIpcTags() const override { return served_tags_; }
  TargetProcess* process() const { return process_.get(); }

 private:
  std::unique_ptr<TargetProcess> process_;
  std::vector<int> served_tags_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_APPLIED_TARGET_WIN_H_
