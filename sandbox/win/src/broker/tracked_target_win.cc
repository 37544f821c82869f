// A target as the job-events thread tracks it.
#include "sandbox/win/src/broker/tracked_target_win.h"

#include "base/logging.h"

namespace sandbox {

TrackedTarget::TrackedTarget(std::unique_ptr<SandboxPolicyBase> policy, uint32_t process_id)
    : policy_(std::move(policy)), process_id_(process_id) {}

TrackedTarget::~TrackedTarget() {
  TerminateJob(0);
  policy_.reset();
}

void TrackedTarget::TerminateJob(uint32_t exit_code) const {
  if (!policy_ || !policy_->job()) return;
  if (!TerminateJobObject(policy_->job(), exit_code)) {
    PLOG(ERROR) << "TerminateJobObject(target " << process_id_ << ", " << exit_code << ")";
  }
}

}  // namespace sandbox
