// TrackedTarget: one spawned target as the broker's job-events thread keeps it: the
// target's policy (which owns the job and the target process) and its process id. Its
// address is the completion key of the target's job, so every job notification names
// the tracker it belongs to.
//
// Owned by the job-events thread from the moment it is posted to the completion port.
// Destroying it terminates the job (exit code 0: normally the job is already empty)
// and then destroys the policy, which ends the target process if it still runs and
// closes the job.
#ifndef SANDBOX_WIN_SRC_BROKER_TRACKED_TARGET_WIN_H_
#define SANDBOX_WIN_SRC_BROKER_TRACKED_TARGET_WIN_H_

#include <stdint.h>

#include <memory>

#include "sandbox/win/src/policy/sandbox_policy_base_win.h"

namespace sandbox {

class TrackedTarget {
 public:
  TrackedTarget(std::unique_ptr<SandboxPolicyBase> policy, uint32_t process_id);
  ~TrackedTarget();
  TrackedTarget(const TrackedTarget&) = delete;
  TrackedTarget& operator=(const TrackedTarget&) = delete;

  // Null only for a tracker whose policy was taken away (never by the broker).
  SandboxPolicyBase* policy() const { return policy_.get(); }
  uint32_t process_id() const { return process_id_; }

  // Ends every process of the job with `exit_code` (logged on failure).
  void TerminateJob(uint32_t exit_code) const;

 private:
  std::unique_ptr<SandboxPolicyBase> policy_;
  uint32_t process_id_;
};
static_assert(sizeof(TrackedTarget) == 16);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_TRACKED_TARGET_WIN_H_
