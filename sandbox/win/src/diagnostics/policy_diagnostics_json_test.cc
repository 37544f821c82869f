#include "sandbox/win/src/diagnostics/policy_diagnostics_json.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/logging.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

std::set<std::string> Keys(const JsonValue& object) {
  std::set<std::string> keys;
  for (const auto& member : object.members()) keys.insert(member.first);
  return keys;
}

const JsonValue* Member(const JsonValue& object, const std::string& key) {
  for (const auto& member : object.members()) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

PolicyDiagnosticsInput SampleInput() {
  PolicyDiagnosticsInput input;
  input.process_id = 4242;
  input.tag = "renderer";
  input.lockdown_level = 0;
  input.job_level = 1;
  input.desired_integrity = 4;
  input.desired_mitigations = 0x800123;
  input.platform_mitigations = "00000000000001000000000000000010";
  input.policy_rules = {{"Ping1", {}},
                        {"NtCreateFile", {"prefix(p[0], 'c:\\fonts\\') -> askBroker"}}};
  return input;
}

TEST(PolicyDiagnosticsJsonTest, WritesEveryKeyWithoutAppContainer) {
  const std::string text = PolicyDiagnosticsJson(SampleInput());
  EXPECT_EQ(text,
            "{\"processId\":4242,\"tag\":\"renderer\",\"lockdownLevel\":\"Lockdown\","
            "\"jobLevel\":\"Limited User\",\"desiredIntegrityLevel\":\"S-1-16-4096 Low\","
            "\"desiredMitigations\":\"0000000000800123\","
            "\"platformMitigations\":\"00000000000001000000000000000010\","
            "\"componentFilters\":\"00000001\","
            "\"policyRules\":{\"Ping1\":[],\"NtCreateFile\":"
            "[\"prefix(p[0], 'c:\\\\fonts\\\\') -> askBroker\"]},"
            "\"disconnectCsrss\":\"disabled\",\"zeroAppShim\":false,\"handlesToClose\":[]}");
}

TEST(PolicyDiagnosticsJsonTest, KeySetDependsOnTheAppContainer) {
  const std::set<std::string> kCommon = {
      "processId",      "tag",         "lockdownLevel",   "jobLevel",
      "desiredIntegrityLevel", "desiredMitigations", "platformMitigations",
      "componentFilters", "policyRules", "disconnectCsrss", "zeroAppShim",
      "handlesToClose"};
  std::set<std::string> with_container = kCommon;
  with_container.insert(
      {"appContainerSid", "appContainerCapabilities", "appContainerInitialCapabilities"});
  std::set<std::string> with_lowbox = with_container;
  with_lowbox.insert("lowboxSid");

  struct Case {
    const char* name;
    std::optional<int> container_type;
    const std::set<std::string>* keys;
  };
  const Case kCases[] = {
      {"no app container", std::nullopt, &kCommon},
      {"profile container", 1, &with_container},
      {"lowbox", 3, &with_lowbox},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PolicyDiagnosticsInput input = SampleInput();
    if (c.container_type) {
      input.app_container = AppContainerDiagnostics{
          "S-1-15-2-1-2-3", {"S-1-15-3-1", "S-1-15-3-8"}, {"S-1-15-3-1"}, *c.container_type};
    }
    const JsonValue doc = BuildPolicyDiagnostics(input);
    EXPECT_EQ(Keys(doc), *c.keys);
    if (c.container_type) {
      EXPECT_EQ(Member(doc, "appContainerSid")->string(), "S-1-15-2-1-2-3");
      EXPECT_EQ(WriteJson(*Member(doc, "appContainerCapabilities")),
                "[\"S-1-15-3-1\",\"S-1-15-3-8\"]");
      EXPECT_EQ(WriteJson(*Member(doc, "appContainerInitialCapabilities")),
                "[\"S-1-15-3-1\"]");
    }
    if (c.container_type == 3) {
      EXPECT_EQ(Member(doc, "lowboxSid")->string(), "S-1-15-2-1-2-3");
    }
  }
}

TEST(PolicyDiagnosticsJsonTest, HandlesToCloseFollowTheFlags) {
  struct Case {
    const char* name;
    bool enabled, counters, device_api, ksecdd, alpc, csrss_connected;
    const char* handles;
    const char* csrss;
  };
  const Case kCases[] = {
      // What DisconnectCsrss alone sets.
      {"disconnect csrss only", true, false, false, false, true, false, "[\"ALPC Port\"]",
       "enabled"},
      {"all kinds", true, true, true, true, true, true,
       "[\"*\\\\windows_shell_global_counters\",\"\\\\Device\\\\DeviceApi\","
       "\"\\\\Device\\\\KsecDD\",\"ALPC Port\"]",
       "disabled"},
      {"kinds without the closer", false, true, true, true, true, true, "[]", "disabled"},
      {"ksecdd only", true, false, false, true, false, true, "[\"\\\\Device\\\\KsecDD\"]",
       "disabled"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PolicyDiagnosticsInput input = SampleInput();
    input.close_handles_enabled = c.enabled;
    input.close_shell_counters = c.counters;
    input.close_device_api = c.device_api;
    input.close_ksecdd = c.ksecdd;
    input.close_alpc_ports = c.alpc;
    input.csrss_connected = c.csrss_connected;
    input.zero_app_shim = true;
    const JsonValue doc = BuildPolicyDiagnostics(input);
    EXPECT_EQ(WriteJson(*Member(doc, "handlesToClose")), c.handles);
    EXPECT_EQ(Member(doc, "disconnectCsrss")->string(), c.csrss);
    EXPECT_TRUE(Member(doc, "zeroAppShim")->boolean());
  }
}

TEST(PolicyDiagnosticsJsonTest, LevelNames) {
  const char* const kTokens[] = {"Lockdown", "Limited", "Interactive",
                                 "Restricted Non Admin", "Restricted Same Access", "None",
                                 "Unknown"};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(TokenLevelName(i), kTokens[i]);
  }
  const char* const kJobs[] = {"Lockdown", "Limited User", "Interactive", "Unprotected"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(JobLevelName(i), kJobs[i]);
  }
  const char* const kIntegrity[] = {"S-1-16-16384 System", "S-1-16-12288 High",
                                    "S-1-16-8192 Medium",  "S-1-16-6144 Medium Low",
                                    "S-1-16-4096 Low",     "S-1-16-2048 Below Low",
                                    "S-1-16-0 Untrusted",  "Default"};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(IntegrityLevelName(i), kIntegrity[i]);
  }
}

// In a child: names an invalid level (args: "token", "job" or "integrity", the value,
// the file for the fatal record); the fatal record ends the child with 0x4D.
std::wstring g_record_path;
void WriteRecordAndExit(const std::string& line) {
  (void)kestrel_test::WriteFileBytes(g_record_path, line);
  ExitProcess(0x4D);
}

KESTREL_CHILD_MAIN(InvalidDiagnosticsLevel) {
  g_record_path = args.at(2);
  logging::SetFatalRecordHandlerForTesting(&WriteRecordAndExit);
  const int value = std::stoi(args.at(1));
  if (args.at(0) == L"token") {
    (void)TokenLevelName(value);
  } else if (args.at(0) == L"job") {
    (void)JobLevelName(value);
  } else {
    (void)IntegrityLevelName(value);
  }
  return 1;
}

TEST(PolicyDiagnosticsJsonTest, LevelsOutsideTheTablesAreFatal) {
  struct Case {
    const wchar_t* kind;
    const wchar_t* value;
    const char* message;
  };
  const Case kCases[] = {
      {L"token", L"7", "invalid token level 7"},
      {L"token", L"-1", "invalid token level -1"},
      {L"job", L"4", "invalid job level 4"},
      {L"integrity", L"8", "invalid integrity level 8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    kestrel_test::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::wstring path = dir.path() + L"\\fatal.txt";
    auto child = kestrel_test::SpawnChild("InvalidDiagnosticsLevel", {c.kind, c.value, path});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(20000), 0x4Du);
    const std::string line = kestrel_test::ReadFileBytes(path).value_or("");
    EXPECT_NE(line.find(":FATAL:"), std::string::npos) << line;
    EXPECT_NE(line.find(c.message), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace sandbox
