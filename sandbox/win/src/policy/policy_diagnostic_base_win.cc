// The diagnostics record of one live target.
#include "sandbox/win/src/policy/policy_diagnostic_base_win.h"

#include <string.h>

#include <utility>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "sandbox/win/src/mitigations/process_mitigations_win.h"
#include "sandbox/win/src/policy/served_ipc_tags.h"
#include "sandbox/win/src/policy_engine/compiled_rules.h"
#include "sandbox/win/src/policy_engine/rule_rendering.h"

namespace sandbox {
namespace {

std::string PlatformMitigationsText(MitigationSet flags) {
  const CreationMitigations words = ConvertForCreation(flags);
  if (words.size == 16) return absl::StrFormat("%016x%016x", words.word1, words.word2);
  return absl::StrFormat("%016x", words.word1);
}

std::vector<std::string> SidStrings(const std::vector<Sid>& sids) {
  std::vector<std::string> strings;
  strings.reserve(sids.size());
  for (const Sid& sid : sids) strings.push_back(sid.ToString());
  return strings;
}

}  // namespace

PolicyDiagnosticBase::PolicyDiagnosticBase(SandboxPolicyBase& policy) {
  const PolicyConfigBase& config = *policy.config();
  input_.tag = policy.tag();
  input_.lockdown_level = config.LockdownTokenLevel();
  input_.job_level = config.CurrentJobLevel();
  input_.desired_integrity =
      config.delayed_integrity() != 7 ? config.delayed_integrity() : config.Integrity();
  input_.desired_mitigations = config.Mitigations() | config.DelayedMitigations();
  input_.platform_mitigations = PlatformMitigationsText(input_.desired_mitigations);
  if (const AppContainer* container = config.GetAppContainer()) {
    AppContainerDiagnostics app;
    app.sid = container->container_sid().ToString();
    app.capabilities = SidStrings(container->capabilities());
    app.initial_capabilities = SidStrings(container->impersonation_capabilities());
    app.type = container->GetAppContainerType();
    input_.app_container = std::move(app);
  }
  input_.csrss_connected = config.csrss_connected();
  input_.zero_app_shim = config.zero_app_shim();
  const HandleCloseFlags& flags = config.handle_close_flags();
  input_.close_handles_enabled = flags.enabled != 0;
  input_.close_shell_counters = flags.shell_global_counters != 0;
  input_.close_device_api = flags.device_api != 0;
  input_.close_ksecdd = flags.ksec_dd != 0;
  input_.close_alpc_ports = flags.alpc_ports != 0;

  if (const uint8_t* rules = config.compiled_rules()) {
    rules_copy_ = std::make_unique<uint8_t[]>(kCompiledRulesSize);
    if (!MakeTargetCopyOfCompiledRules(rules, rules_copy_.get(), kCompiledRulesSize)) {
      // The record then shows the tags without their rules.
      LOG(ERROR) << "diagnostics: the compiled rules could not be copied";
      rules_copy_.reset();
    }
  }
  if (const PolicyTarget* target = policy.target()) {
    input_.process_id = target->process_id();
    served_tags_ = target->ServedIpcTags();
  } else {
    served_tags_ = ServedIpcTags(config.compiled_rules());
  }
}

PolicyDiagnosticBase::~PolicyDiagnosticBase() = default;

PolicyDiagnosticsInput PolicyDiagnosticBase::Input() const {
  PolicyDiagnosticsInput input = input_;
  CompiledRulesHeader header = {};
  if (rules_copy_) memcpy(&header, rules_copy_.get(), sizeof(header));
  for (int tag : served_tags_) {
    const char* name = IpcTagName(tag);
    CHECK(name) << "diagnostics: IPC tag " << tag << " has no name";
    std::vector<std::string> rendered;
    if (header.entries[tag] != 0) {
      rendered = RenderRules(OpcodeList{rules_copy_.get(), kCompiledRulesSize, header.entries[tag]});
    }
    input.policy_rules.emplace_back(name, std::move(rendered));
  }
  return input;
}

const char* PolicyDiagnosticBase::JsonString() {
  if (!json_) json_ = PolicyDiagnosticsJson(Input());
  return json_->c_str();
}

}  // namespace sandbox
