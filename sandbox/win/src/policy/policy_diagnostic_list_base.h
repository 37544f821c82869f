// PolicyDiagnosticListBase: the diagnostics records of every live target, as one
// DiagnosticsReceiver gets them. Owns its records; the receiver owns the list.
//
//   auto list = std::make_unique<PolicyDiagnosticListBase>();
//   list->Add(std::make_unique<PolicyDiagnosticBase>(*policy));
//   receiver->ReceiveDiagnostics(list.release());
#ifndef SANDBOX_WIN_SRC_POLICY_POLICY_DIAGNOSTIC_LIST_BASE_H_
#define SANDBOX_WIN_SRC_POLICY_POLICY_DIAGNOSTIC_LIST_BASE_H_

#include <stddef.h>

#include <memory>
#include <vector>

#include "sandbox/win/src/sandbox_api.h"

namespace sandbox {

class PolicyDiagnosticListBase final : public PolicyDiagnosticList {
 public:
  PolicyDiagnosticListBase();
  ~PolicyDiagnosticListBase() override;
  PolicyDiagnosticListBase(const PolicyDiagnosticListBase&) = delete;
  PolicyDiagnosticListBase& operator=(const PolicyDiagnosticListBase&) = delete;

  // Appends `record` (fatal when null); records keep the order they were added in.
  void Add(std::unique_ptr<PolicyDiagnostic> record);

  PolicyDiagnostic* const* begin() const override { return pointers_.data(); }
  PolicyDiagnostic* const* end() const override { return pointers_.data() + pointers_.size(); }
  size_t size() const override { return pointers_.size(); }

 private:
  std::vector<std::unique_ptr<PolicyDiagnostic>> records_;
  std::vector<PolicyDiagnostic*> pointers_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_POLICY_DIAGNOSTIC_LIST_BASE_H_
