// Names of the policy actions as diagnostics show them.
#include "sandbox/win/src/policy_engine/policy_opcodes.h"

namespace sandbox {

const char* PolicyActionName(uint32_t action) {
  static constexpr const char* kNames[] = {
      "true", "false", "error", "askBroker", "deny", "alarm", "fakeSuccess", "fakeDenied",
      "returnConst",
  };
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == kLastPolicyAction + 1);
  return action <= kLastPolicyAction ? kNames[action] : nullptr;
}

}  // namespace sandbox
