// The policy diagnostics of live targets: PolicyDiagnosticBase, one target's policy
// captured when the broker is asked (its JSON text made on the first request and kept),
// and PolicyDiagnosticListBase, the records handed to a DiagnosticsReceiver.
//
//   auto list = std::make_unique<PolicyDiagnosticListBase>();
//   for (SandboxPolicyBase* policy : tracked) {
//     list->Add(std::make_unique<PolicyDiagnosticBase>(*policy));
//   }
//   receiver->ReceiveDiagnostics(list.release());
//
// A record owns copies of everything it shows (the compiled rules included), so it
// stays valid after its policy is gone. JsonString is not thread-safe.
#ifndef SANDBOX_WIN_SRC_POLICY_DIAGNOSTIC_BASE_WIN_H_
#define SANDBOX_WIN_SRC_POLICY_DIAGNOSTIC_BASE_WIN_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/win/src/compiled_rules.h"
#include "sandbox/win/src/policy_diagnostics_json.h"
#include "sandbox/win/src/sandbox_api.h"
#include "sandbox/win/src/sandbox_policy_base_win.h"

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

class PolicyDiagnosticListBase final : public PolicyDiagnosticList {
 public:
  PolicyDiagnosticListBase();
  ~PolicyDiagnosticListBase() override;
  PolicyDiagnosticListBase(const PolicyDiagnosticListBase&) = delete;
  PolicyDiagnosticListBase& operator=(const PolicyDiagnosticListBase&) = delete;

  void Add(std::unique_ptr<PolicyDiagnostic> record);

  PolicyDiagnostic* const* begin() const override { return pointers_.data(); }
  PolicyDiagnostic* const* end() const override { return pointers_.data() + pointers_.size(); }
  size_t size() const override { return pointers_.size(); }

 private:
  std::vector<std::unique_ptr<PolicyDiagnostic>> records_;
  std::vector<PolicyDiagnostic*> pointers_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_DIAGNOSTIC_BASE_WIN_H_
