// PolicyDiagnosticBase: one live target's policy captured when the broker is asked for
// diagnostics, and its JSON text, made on the first request and kept. The records go
// to a DiagnosticsReceiver in a PolicyDiagnosticListBase (policy_diagnostic_list_base.h).
//
//   auto list = std::make_unique<PolicyDiagnosticListBase>();
//   for (SandboxPolicyBase* policy : tracked) {
//     list->Add(std::make_unique<PolicyDiagnosticBase>(*policy));
//   }
//   receiver->ReceiveDiagnostics(list.release());
//
// A record owns copies of everything it shows (the compiled rules included), so it
// stays valid after its policy is gone. JsonString is not thread-safe.
#ifndef SANDBOX_WIN_SRC_POLICY_POLICY_DIAGNOSTIC_BASE_WIN_H_
#define SANDBOX_WIN_SRC_POLICY_POLICY_DIAGNOSTIC_BASE_WIN_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/win/src/diagnostics/policy_diagnostics_json.h"
#include "sandbox/win/src/policy/sandbox_policy_base_win.h"
#include "sandbox/win/src/sandbox_api.h"

namespace sandbox {

class PolicyDiagnosticBase final : public PolicyDiagnostic {
 public:
  // Captures `policy` now: the process id and served tags from its target when one is
  // attached (else 0, and the tags its rules would serve), the levels, the desired
  // integrity (the delayed one unless it is 7) and mitigations (pre-start | delayed),
  // the app container, a copy of the compiled rules and the handle-closing flags.
  explicit PolicyDiagnosticBase(SandboxPolicyBase& policy);
  ~PolicyDiagnosticBase() override;
  PolicyDiagnosticBase(const PolicyDiagnosticBase&) = delete;
  PolicyDiagnosticBase& operator=(const PolicyDiagnosticBase&) = delete;

  const char* JsonString() override;

  // What the JSON is made of (rules rendered from the copy).
  PolicyDiagnosticsInput Input() const;

 private:
  PolicyDiagnosticsInput input_;  // everything but policy_rules
  std::vector<int> served_tags_;
  // The compiled rules in the target-copy form (entries are offsets), or null.
  std::unique_ptr<uint8_t[]> rules_copy_;
  std::optional<std::string> json_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_POLICY_DIAGNOSTIC_BASE_WIN_H_
