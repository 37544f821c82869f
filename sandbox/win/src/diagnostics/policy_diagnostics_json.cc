#include "sandbox/win/src/diagnostics/policy_diagnostics_json.h"

#include <iterator>

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace sandbox {
namespace {

constexpr const char* kTokenLevelNames[] = {
    "Lockdown", "Limited", "Interactive", "Restricted Non Admin", "Restricted Same Access",
    "None",     "Unknown"};
constexpr const char* kJobLevelNames[] = {"Lockdown", "Limited User", "Interactive",
                                          "Unprotected"};
constexpr const char* kIntegrityLevelNames[] = {
    "S-1-16-16384 System", "S-1-16-12288 High",      "S-1-16-8192 Medium",
    "S-1-16-6144 Medium Low", "S-1-16-4096 Low",     "S-1-16-2048 Below Low",
    "S-1-16-0 Untrusted",  "Default"};

JsonValue StringList(const std::vector<std::string>& strings) {
  JsonValue list = JsonValue::List();
  for (const std::string& s : strings) list.Append(JsonValue(s));
  return list;
}

}  // namespace

const char* TokenLevelName(int level) {
  CHECK(level >= 0 && level < static_cast<int>(std::size(kTokenLevelNames)))
      << "invalid token level " << level;
  return kTokenLevelNames[level];
}

const char* JobLevelName(int level) {
  CHECK(level >= 0 && level < static_cast<int>(std::size(kJobLevelNames)))
      << "invalid job level " << level;
  return kJobLevelNames[level];
}

const char* IntegrityLevelName(int level) {
  CHECK(level >= 0 && level < static_cast<int>(std::size(kIntegrityLevelNames)))
      << "invalid integrity level " << level;
  return kIntegrityLevelNames[level];
}

JsonValue BuildPolicyDiagnostics(const PolicyDiagnosticsInput& input) {
  JsonValue doc = JsonValue::Object();
  doc.Set("processId", JsonValue(static_cast<int64_t>(input.process_id)));
  doc.Set("tag", JsonValue(input.tag));
  doc.Set("lockdownLevel", JsonValue(TokenLevelName(input.lockdown_level)));
  doc.Set("jobLevel", JsonValue(JobLevelName(input.job_level)));
  doc.Set("desiredIntegrityLevel", JsonValue(IntegrityLevelName(input.desired_integrity)));
  doc.Set("desiredMitigations",
          JsonValue(absl::StrFormat("%016x", input.desired_mitigations)));
  doc.Set("platformMitigations", JsonValue(input.platform_mitigations));
  doc.Set("componentFilters",
          JsonValue(absl::StrFormat("%08x", (input.desired_mitigations >> 23) & 1)));
  if (input.app_container) {
    const AppContainerDiagnostics& container = *input.app_container;
    doc.Set("appContainerSid", JsonValue(container.sid));
    doc.Set("appContainerCapabilities", StringList(container.capabilities));
    doc.Set("appContainerInitialCapabilities", StringList(container.initial_capabilities));
    if (container.type == 3) doc.Set("lowboxSid", JsonValue(container.sid));
  }
  JsonValue rules = JsonValue::Object();
  for (const auto& [tag_name, tag_rules] : input.policy_rules) {
    rules.Set(tag_name, StringList(tag_rules));
  }
  doc.Set("policyRules", std::move(rules));
  doc.Set("disconnectCsrss", JsonValue(input.csrss_connected ? "disabled" : "enabled"));
  doc.Set("zeroAppShim", JsonValue(input.zero_app_shim));
  JsonValue handles = JsonValue::List();
  if (input.close_handles_enabled) {
    if (input.close_shell_counters) handles.Append(JsonValue("*\\windows_shell_global_counters"));
    if (input.close_device_api) handles.Append(JsonValue("\\Device\\DeviceApi"));
    if (input.close_ksecdd) handles.Append(JsonValue("\\Device\\KsecDD"));
    if (input.close_alpc_ports) handles.Append(JsonValue("ALPC Port"));
  }
  doc.Set("handlesToClose", std::move(handles));
  return doc;
}

std::string PolicyDiagnosticsJson(const PolicyDiagnosticsInput& input) {
  return WriteJson(BuildPolicyDiagnostics(input));
}

}  // namespace sandbox
