// PolicyTarget: what a policy holds once the broker has applied it to a created
// process: the running target and the IPC service that answers it. The broker's
// implementation bundles the target process with its IPC router; the policy only owns
// it and asks it the two things the diagnostics need.
//
//   policy->AttachTarget(std::move(target));   // once per policy
//   uint32_t pid = policy->target()->process_id();
#ifndef SANDBOX_WIN_SRC_POLICY_POLICY_TARGET_H_
#define SANDBOX_WIN_SRC_POLICY_POLICY_TARGET_H_

#include <stdint.h>

#include <vector>

namespace sandbox {

class PolicyTarget {
 public:
  virtual ~PolicyTarget() = default;
  // The target process's id.
  virtual uint32_t process_id() const = 0;
  // The IPC tags that the target's router answers, in ascending order.
  virtual std::vector<int> ServedIpcTags() const = 0;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_POLICY_TARGET_H_
