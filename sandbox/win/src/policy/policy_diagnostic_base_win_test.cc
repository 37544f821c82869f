// The diagnostics records of live policies: what a record captures from a policy (with
// and without a target) and the JSON it makes once.
#include "sandbox/win/src/policy/policy_diagnostic_base_win.h"
#include "sandbox/win/src/policy/policy_diagnostic_list_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/win/src/policy/served_ipc_tags.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/test/fake_policy_target.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

using sandbox::test::FakePolicyTarget;
using sandbox::test::RecordingPlatformCalls;

// Captures policies in different states as PolicyDiagnosticBase records and checks the JSON text
// each record returns. The checks work on plain text: Contains looks for a fragment, and ValueOf
// cuts out one key's value by tracking strings and brackets. Rule checks call ValueOf twice, first
// for policyRules and then for one tag inside that result. What a record shows depends on the
// order of calls, so rules are added and frozen, and a target attached, before the record is
// built. The child main at the end writes one richly configured record to a file for an outside
// JSON parser.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The text of key `key` up to the next top-level key (the value, for a value without
// nested objects or the last member of one that has).
std::string ValueOf(const std::string& json, const std::string& key) {
  // The opening quote and the colon are part of the search, so a key is not found inside a longer
  // key or as a plain string value. The first match at any nesting level wins.
  const std::string quoted = "\"" + key + "\":";
  const size_t start = json.find(quoted);
  if (start == std::string::npos) return "<missing>";
  // The scan starts right after the colon. Depth 0 is therefore the level of the value itself, and
  // depth counts the brackets opened inside it.
  size_t end = start + quoted.size();
  int depth = 0;
  bool in_string = false;
  for (; end < json.size(); ++end) {
    const char c = json[end];
    if (in_string) {
      // Steps over the escaped character, so that \" inside a string does not end it.
      if (c == '\\') ++end;
      else if (c == '"') in_string = false;
      // Brackets and commas inside strings must not count: rendered rules contain text such as
      // prefix(p[0], '...').
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the enclosing object, so the value was its last
      // member and ends before the bracket.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      // Commas deeper down separate members of the value: in {"Ping1":[],"Ping2":[]} the middle
      // comma is met at depth 1 and passed over.
      break;
    }
  }
  // For {"tag":"gpu","x":1} and key tag, start is 1 and the quoted key has 6 characters, so the
  // scan begins at 7, stops at the comma at 12, and 5 characters are returned: "gpu" with its
  // quotes.
  return json.substr(start + quoted.size(), end - start - quoted.size());
}

TEST(PolicyDiagnosticBaseTest, ConfigWithoutRulesListsTheAlwaysServedTags) {
  SandboxPolicyBase policy("gpu");
  // Freezing succeeds with no rules at all, and the tags that need no rule then appear with empty
  // lists.
  ASSERT_TRUE(policy.config()->Freeze());
  PolicyDiagnosticBase record(policy);
  const std::string json = record.JsonString();
  // The whole object is compared, so an extra tag or a different order fails too.
  EXPECT_EQ(ValueOf(json, "policyRules"),
            "{\"Ping1\":[],\"Ping2\":[],\"NtOpenThread\":[],\"NtOpenProcessTokenEx\":[],"
            "\"CreateThread\":[]}");
  // No target is attached, hence process id 0.
  EXPECT_EQ(ValueOf(json, "processId"), "0");
  EXPECT_EQ(ValueOf(json, "tag"), "\"gpu\"");
  EXPECT_EQ(ValueOf(json, "lockdownLevel"), "\"Lockdown\"");
  EXPECT_EQ(ValueOf(json, "jobLevel"), "\"Lockdown\"");
  EXPECT_EQ(ValueOf(json, "desiredIntegrityLevel"), "\"Default\"");
  EXPECT_EQ(ValueOf(json, "disconnectCsrss"), "\"disabled\"");
  EXPECT_EQ(ValueOf(json, "zeroAppShim"), "false");
  EXPECT_EQ(ValueOf(json, "handlesToClose"), "[]");
  // Without an app container the key is left out altogether instead of being written empty.
  EXPECT_EQ(ValueOf(json, "appContainerSid"), "<missing>");
}

// The configs here are never frozen: a record can be captured before that, and these two values
// come from the settings alone.
TEST(PolicyDiagnosticBaseTest, HandleClosingAndCsrss) {
  struct Case {
    const char* name;
    bool disconnect;
    std::vector<int> kinds;
    const char* handles;
    const char* csrss;
  };
  // In the first row the ALPC Port entry comes from DisconnectCsrss without any kind being
  // requested. In the second the same entry is listed while disconnectCsrss stays "disabled", so
  // the flag is not derived from the list. That row also asks for kind 2 last and still gets
  // KsecDD third, so the output does not follow the order of the calls.
  const Case kCases[] = {
      {"DisconnectCsrss alone", true, {}, "[\"ALPC Port\"]", "\"enabled\""},
      {"every kind", false, {3, 1, 0, 2},
       "[\"*\\\\windows_shell_global_counters\",\"\\\\Device\\\\DeviceApi\","
       "\"\\\\Device\\\\KsecDD\",\"ALPC Port\"]",
       "\"disabled\""},
      {"KsecDD", false, {2}, "[\"\\\\Device\\\\KsecDD\"]", "\"disabled\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SandboxPolicyBase policy("");
    if (c.disconnect) policy.Config()->DisconnectCsrss();
    for (int kind : c.kinds) policy.Config()->CloseKernelObjectKind(kind);
    PolicyDiagnosticBase record(policy);
    const std::string json = record.JsonString();
    EXPECT_EQ(ValueOf(json, "handlesToClose"), c.handles);
    EXPECT_EQ(ValueOf(json, "disconnectCsrss"), c.csrss);
  }
}

// Mixes a read-only pattern (first argument 1) with an any-access one (0) and checks which tags
// each of them reaches.
TEST(PolicyDiagnosticBaseTest, FileRulesShowUnderTheirTags) {
  SandboxPolicyBase policy("renderer");
  ASSERT_EQ(policy.Config()->AddFileRule(1, L"c:\\fonts\\*"), 0);
  ASSERT_EQ(policy.Config()->AddFileRule(0, L"c:\\data\\*"), 0);
  // The record copies the compiled rules, so the freeze has to come before the capture.
  ASSERT_EQ(policy.FreezeConfig(), 0);
  PolicyDiagnosticBase record(policy);
  const std::string json = record.JsonString();
  const std::string rules = ValueOf(json, "policyRules");
  for (const char* tag : {"NtCreateFile", "NtOpenFile", "NtQueryAttributesFile",
                          "NtQueryFullAttributesFile"}) {
    SCOPED_TRACE(tag);
    // Searches within the policyRules text, so the result is the list of this one tag.
    const std::string list = ValueOf(rules.substr(1), tag);
    // Both patterns' rules, the read-only one with its access conditions.
    EXPECT_TRUE(Contains(list, "\\\\??\\\\c:\\\\fonts\\\\")) << list;
    EXPECT_TRUE(Contains(list, "\\\\??\\\\c:\\\\data\\\\")) << list;
    EXPECT_TRUE(Contains(list, "-> askBroker")) << list;
  }
  const std::string create = ValueOf(rules.substr(1), "NtCreateFile");
  // The trailing * of the pattern has become a prefix match on p[0], placed after the access
  // conditions on p[1] and p[2]. All of them must hold for the rule to answer askBroker.
  EXPECT_TRUE(Contains(create, "!(p[1] & 5fedff56) && p[2] == 1 && prefix(p[0], "
                               "'\\\\??\\\\c:\\\\fonts\\\\') -> askBroker")) << create;
  // Only the any-access pattern can rename.
  const std::string rename = ValueOf(rules.substr(1), "NtSetInfoRename");
  EXPECT_TRUE(Contains(rename, "data")) << rename;
  // Together with the check above, this shows that the list is filled by one pattern and not by
  // the other.
  EXPECT_FALSE(Contains(rename, "fonts")) << rename;
  // The always-served tags are still there, in tag order.
  EXPECT_TRUE(Contains(rules, "{\"Ping1\":[],\"Ping2\":[],\"NtCreateFile\":[")) << rules;
  // The closing brace in the expected text pins these three as the last tags.
  EXPECT_TRUE(Contains(rules, "\"NtOpenThread\":[],\"NtOpenProcessTokenEx\":[],"
                              "\"CreateThread\":[]}")) << rules;
}

// With a target attached, its own tag list replaces the one derived from the rules, even where the
// rules cover more.
TEST(PolicyDiagnosticBaseTest, LiveTargetGivesProcessIdAndServedTags) {
  SandboxPolicyBase policy("utility");
  ASSERT_EQ(policy.Config()->AddFileRule(0, L"c:\\data\\*"), 0);
  ASSERT_EQ(policy.FreezeConfig(), 0);
  // The router serves what it serves: here the file-open tag but not file creation.
  policy.AttachTarget(std::make_unique<FakePolicyTarget>(4242, std::vector<int>{1, 2, 4, 13}));
  // Built after AttachTarget, because the target is asked during construction.
  PolicyDiagnosticBase record(policy);
  const std::string json = record.JsonString();
  EXPECT_EQ(ValueOf(json, "processId"), "4242");
  const std::string rules = ValueOf(json, "policyRules");
  // The quote after the bracket shows that the NtOpenFile list holds at least one rule.
  EXPECT_TRUE(Contains(rules, "{\"Ping1\":[],\"Ping2\":[],\"NtOpenFile\":[\"")) << rules;
  EXPECT_TRUE(Contains(rules, "],\"CreateThread\":[]}")) << rules;
  // The file rule yields NtCreateFile entries as well, but the target does not serve that tag, so
  // they are left out.
  EXPECT_FALSE(Contains(rules, "NtCreateFile")) << rules;
  EXPECT_FALSE(Contains(rules, "NtOpenThread")) << rules;
}

TEST(PolicyDiagnosticBaseTest, DesiredIntegrityAndMitigations) {
  struct Case {
    const char* name;
    int integrity;
    int delayed_integrity;
    uint64_t mitigations;
    uint64_t delayed_mitigations;
    const char* integrity_name;
    const char* desired;
    const char* component_filters;
  };
  // The first row has delayed level 4 override 2, and 0x8 | 0x10 gives 0x18. In the second the
  // delayed level 7 means no change, so 2 remains and shows as Medium. In the third 0x800000 also
  // sets componentFilters to 00000001, which the other two rows leave at zero.
  const Case kCases[] = {
      {"delayed wins", 2, 4, 0x8, 0x10, "\"S-1-16-4096 Low\"", "\"0000000000000018\"",
       "\"00000000\""},
      {"delayed unchanged", 2, 7, 0, 0x100, "\"S-1-16-8192 Medium\"", "\"0000000000000100\"",
       "\"00000000\""},
      {"both default", 7, 7, 0x800000, 0, "\"Default\"", "\"0000000000800000\"",
       "\"00000001\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SandboxPolicyBase policy("");
    ASSERT_EQ(policy.Config()->SetIntegrity(c.integrity), 0);
    policy.Config()->SetDelayedIntegrity(c.delayed_integrity);
    ASSERT_EQ(policy.Config()->SetMitigations(c.mitigations), 0);
    ASSERT_EQ(policy.Config()->SetDelayedMitigations(c.delayed_mitigations), 0);
    PolicyDiagnosticBase record(policy);
    const std::string json = record.JsonString();
    EXPECT_EQ(ValueOf(json, "desiredIntegrityLevel"), c.integrity_name);
    EXPECT_EQ(ValueOf(json, "desiredMitigations"), c.desired);
    EXPECT_EQ(ValueOf(json, "componentFilters"), c.component_filters);
    // The creation words: one or two 16-digit words.
    const std::string platform = ValueOf(json, "platformMitigations");
    // The sizes include the two quotes: 16 + 2 = 18 for one word and 32 + 2 = 34 for two. Either
    // is accepted because the count can differ between systems.
    EXPECT_TRUE(platform.size() == 18 || platform.size() == 34) << platform;
  }
}

TEST(PolicyDiagnosticBaseTest, LowboxAppContainer) {
  RecordingPlatformCalls recorder;
  // The reported Windows version is fixed before UseLowboxSid, so the outcome does not hang on the
  // machine that runs the test.
  recorder.next().windows_version = [] { return 14; };
  SandboxPolicyBase policy("");
  ASSERT_EQ(policy.Config()->UseLowboxSid(L"S-1-15-2-1-2-3-4-5-6-7"), 0);
  PolicyDiagnosticBase record(policy);
  const std::string json = record.JsonString();
  EXPECT_EQ(ValueOf(json, "appContainerSid"), "\"S-1-15-2-1-2-3-4-5-6-7\"");
  EXPECT_EQ(ValueOf(json, "lowboxSid"), "\"S-1-15-2-1-2-3-4-5-6-7\"");
  // With a container present, empty capability lists are written as [] and their keys are not
  // dropped.
  EXPECT_EQ(ValueOf(json, "appContainerCapabilities"), "[]");
  EXPECT_EQ(ValueOf(json, "appContainerInitialCapabilities"), "[]");
}

// The policy is on the heap so that it can be destroyed before the first JsonString call; the text
// must then come from the record's own copies.
TEST(PolicyDiagnosticBaseTest, RecordOutlivesItsPolicyAndKeepsItsText) {
  auto policy = std::make_unique<SandboxPolicyBase>("renderer");
  ASSERT_EQ(policy->Config()->AddFileRule(0, L"c:\\data\\*"), 0);
  ASSERT_EQ(policy->FreezeConfig(), 0);
  PolicyDiagnosticBase record(*policy);
  // A change made after the capture does not show.
  policy->Config()->DisconnectCsrss();
  policy.reset();
  const char* first = record.JsonString();
  const std::string text = first;
  EXPECT_TRUE(Contains(text, "c:\\\\data\\\\")) << text;
  EXPECT_EQ(ValueOf(text, "disconnectCsrss"), "\"disabled\"");
  // Both sides are const char*, so this compares addresses: the second call must return the same
  // buffer, not just equal text.
  EXPECT_EQ(record.JsonString(), first);
}

// Started by test/policy_json_check.sh (args: the output file): writes the diagnostics
// of a live policy for Python's json module to read (test/policy_json_check.py).
KESTREL_CHILD_MAIN(WriteLivePolicyJson) {
  // The angle brackets here, and the quotes, backslashes and accented letter in the file pattern
  // below, exercise the escaping that the outside parser has to undo.
  SandboxPolicyBase policy("renderer<1>");
  PolicyConfig* config = policy.Config();
  // The chain stops at the first setter that does not return 0.
  if (config->SetTokenLevels(kTokenRestrictedSameAccess, kTokenLockdown) != 0 ||
      config->ConfigureJob(kJobLimitedUser, 0) != 0 || config->SetIntegrity(kIntegrityLow) != 0 ||
      config->SetMitigations(0x8 | 0x40) != 0 || config->SetDelayedMitigations(0x2000) != 0 ||
      config->AddFileRule(1, L"c:\\fonts\\*") != 0 ||
      config->AddFileRule(0, L"c:\\donn\u00e9es\\\"<x>\"\\*") != 0 ||
      config->FakeGdiStartup() != 0) {
    return 2;
  }
  config->SetDelayedIntegrity(kIntegrityUntrusted);
  config->DisconnectCsrss();
  config->CloseKernelObjectKind(1);
  config->ClearAppShim();
  if (policy.FreezeConfig() != 0) return 3;
  // Has to follow the freeze, since the served tags are worked out from the compiled rules.
  policy.AttachTarget(std::make_unique<FakePolicyTarget>(
      4321, ServedIpcTags(policy.config()->compiled_rules())));
  PolicyDiagnosticListBase list;
  list.Add(std::make_unique<PolicyDiagnosticBase>(policy));
  // begin() points at a record pointer, hence the double dereference. The text is copied into a
  // string of its own.
  const std::string json = (*list.begin())->JsonString();
  return kestrel_test::WriteFileBytes(args.at(0), json) ? 0 : 4;
}

}  // namespace
}  // namespace sandbox
