// The list of diagnostics records handed to a receiver.
#include "sandbox/win/src/policy/policy_diagnostic_list_base.h"

#include <utility>

#include "base/logging.h"

namespace sandbox {

PolicyDiagnosticListBase::PolicyDiagnosticListBase() = default;
PolicyDiagnosticListBase::~PolicyDiagnosticListBase() = default;

void PolicyDiagnosticListBase::Add(std::unique_ptr<PolicyDiagnostic> record) {
  CHECK(record) << "diagnostics list: no record";
  pointers_.push_back(record.get());
  records_.push_back(std::move(record));
}

}  // namespace sandbox
