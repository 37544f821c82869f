// The JSON description of one tracked target's policy, built from the values that the
// broker captures for it (PolicyDiagnosticsInput) and written compactly.
#ifndef SANDBOX_WIN_SRC_DIAGNOSTICS_POLICY_DIAGNOSTICS_JSON_H_
#define SANDBOX_WIN_SRC_DIAGNOSTICS_POLICY_DIAGNOSTICS_JSON_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/win/src/diagnostics/json_writer.h"

namespace sandbox {

// Names used in the diagnostics; a value outside each table is a fatal error.
// Token levels 0..6, job levels 0..3, integrity labels 0..7.
const char* TokenLevelName(int level);
const char* JobLevelName(int level);
const char* IntegrityLevelName(int level);

struct AppContainerDiagnostics {
  std::string sid;
  std::vector<std::string> capabilities;
  std::vector<std::string> initial_capabilities;
  int type = 0;  // 3 is a lowbox container
};

struct PolicyDiagnosticsInput {
  uint32_t process_id = 0;
  std::string tag;
  int lockdown_level = 0;
  int job_level = 0;
  int desired_integrity = 7;
  uint64_t desired_mitigations = 0;
  // The creation-policy words of the desired mitigations, already formatted.
  std::string platform_mitigations;
  std::optional<AppContainerDiagnostics> app_container;
  // IPC tag name -> the rendered rules of that tag (possibly none), in tag order.
  std::vector<std::pair<std::string, std::vector<std::string>>> policy_rules;
  bool csrss_connected = true;
  bool zero_app_shim = false;
  // The handle closer: enabled, then the four object kinds in closing order.
  bool close_handles_enabled = false;
  bool close_shell_counters = false;
  bool close_device_api = false;
  bool close_ksecdd = false;
  bool close_alpc_ports = false;
};

JsonValue BuildPolicyDiagnostics(const PolicyDiagnosticsInput& input);
// WriteJson(BuildPolicyDiagnostics(input)).
std::string PolicyDiagnosticsJson(const PolicyDiagnosticsInput& input);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_DIAGNOSTICS_POLICY_DIAGNOSTICS_JSON_H_
