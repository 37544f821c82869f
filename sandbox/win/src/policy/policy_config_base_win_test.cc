// PolicyConfigBase: the defaults, every setter's results and edge cases, freezing and
// the compiled rules, and PermitDllFile on real files. The Windows version value comes
// through the platform seam, so each case names the version it runs at.
#include "sandbox/win/src/policy/policy_config_base_win.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/logging.h"
#include "sandbox/win/src/policy_engine/case_insensitive_compare.h"
#include "sandbox/win/src/policy_engine/policy_evaluator.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "test/child_process.h"

#include <winternl.h>

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using sandbox::test::RecordingPlatformCalls;

int g_version = 14;
int TestVersion() { return g_version; }

// Puts version value `version` in force (changeable through g_version meanwhile).
class VersionScope {
 public:
  explicit VersionScope(int version) {
    g_version = version;
    recorder_.next().windows_version = TestVersion;
  }
  RecordingPlatformCalls& recorder() { return recorder_; }

 private:
  RecordingPlatformCalls recorder_;
};

// A well-formed app-container SID string (package authority 15, subauthority 2).
constexpr wchar_t kLowboxSid[] = L"S-1-15-2-1-2-3-4-5-6-7";

// App-container stand-ins: a system that has the functions and finds the profile
// registered already (so no profile folders are made).
std::wstring g_registered_display_name;
HRESULT g_register_result = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);

HRESULT WINAPI StandInDerive(PCWSTR, PSID* sid) {
  SID_IDENTIFIER_AUTHORITY package = {{0, 0, 0, 0, 0, 15}};
  return AllocateAndInitializeSid(&package, 8, 2, 11, 22, 33, 44, 55, 66, 77, sid) ? S_OK
                                                                                    : E_FAIL;
}
HRESULT WINAPI StandInRegister(PSID, PCWSTR, PCWSTR display_name) {
  g_registered_display_name = display_name;
  return g_register_result;
}
HRESULT WINAPI StandInUnregister(PSID) { return S_OK; }

void InstallAppContainerStandIns(PlatformCalls* calls) {
  g_registered_display_name.clear();
  g_register_result = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  calls->derive_app_container_sid = StandInDerive;
  calls->app_container_register_sid = StandInRegister;
  calls->app_container_unregister_sid = StandInUnregister;
}

CompiledRulesHeader HeaderOf(const uint8_t* rules) {
  CompiledRulesHeader header = {};
  memcpy(&header, rules, sizeof(header));
  return header;
}

// The broker-side evaluation of `tag` in the config's compiled rules with the NT path
// `name` (and the other file parameters).
EvaluationResult EvaluateName(const PolicyConfigBase& config, uint32_t tag,
                              const std::wstring& name, uint32_t access = 0x80000000,
                              uint32_t open_only = 1) {
  const uint8_t* rules = config.compiled_rules();
  if (!rules) return {EvaluationStatus::kError, PolicyAction::kError, 0};
  const uint64_t entry = HeaderOf(rules).entries[tag];
  if (entry == 0) return {EvaluationStatus::kNoMatch, PolicyAction::kDeny, 0};
  const PolicyParameter params[] = {WideStringParameter(name.data(), name.size()),
                                    UInt32Parameter(&access), UInt32Parameter(&open_only)};
  const uint64_t offset = entry - reinterpret_cast<uintptr_t>(rules);
  return Evaluate(OpcodeList{rules, kCompiledRulesSize, offset}, ParameterSet{params, 3},
                  PortableStringComparer());
}

using NtQueryObjectFunction = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// NtQueryObject's name (class 1) or type name (class 2) of `handle`.
std::wstring QueryObjectString(HANDLE handle, ULONG information_class) {
  static const auto query = reinterpret_cast<NtQueryObjectFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (!query) return L"";
  std::vector<uint64_t> buffer(8192);
  ULONG returned = 0;
  if (query(handle, information_class, buffer.data(), buffer.size() * 8, &returned) < 0) {
    return L"";
  }
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

TEST(PolicyConfigBaseTest, Defaults) {
  PolicyConfigBase config;
  EXPECT_FALSE(config.IsFrozen());
  EXPECT_EQ(config.LockdownTokenLevel(), 0);
  EXPECT_EQ(config.InitialTokenLevel(), 0);
  EXPECT_EQ(config.CurrentJobLevel(), 0);
  EXPECT_EQ(config.Integrity(), 7);
  EXPECT_EQ(config.delayed_integrity(), 7);
  EXPECT_EQ(config.Mitigations(), 0u);
  EXPECT_EQ(config.DelayedMitigations(), 0u);
  EXPECT_FALSE(config.random_restricting_sid());
  EXPECT_FALSE(config.lockdown_default_dacl());
  EXPECT_TRUE(config.csrss_connected());
  EXPECT_EQ(config.job_memory_limit(), 0u);
  EXPECT_EQ(config.ui_exceptions(), 0u);
  EXPECT_EQ(config.desktop(), 0);
  EXPECT_FALSE(config.IsEnvironmentFiltered());
  EXPECT_FALSE(config.zero_app_shim());
  const uint8_t zero[5] = {};
  EXPECT_EQ(memcmp(&config.handle_close_flags(), zero, 5), 0);
  EXPECT_EQ(config.compiled_rules(), nullptr);
  EXPECT_TRUE(config.dlls_to_unload().empty());
  EXPECT_EQ(config.GetAppContainer(), nullptr);
  EXPECT_TRUE(config.extra_dll_handles().empty());
  EXPECT_FALSE(config.token_dacl_condition().has_value());
}

TEST(PolicyConfigBaseTest, PlainSettersStoreTheirValues) {
  PolicyConfigBase config;
  EXPECT_EQ(config.ConfigureJob(2, 0x40), 0);
  config.LimitJobMemory(uint64_t{5} << 32);
  config.UnloadDllEarly(L"early.dll");
  config.UnloadDllEarly(L"later.dll");
  config.SetDelayedIntegrity(4);
  config.UseRandomRestrictingSid();
  config.LockDownDefaultDacl();
  config.ChooseDesktop(2);
  config.FilterEnvironment(true);
  config.ClearAppShim();
  config.SetTokenDaclCondition(L"(WIN://SYSAPPID Contains \"x\")");
  EXPECT_EQ(config.CurrentJobLevel(), 2);
  EXPECT_EQ(config.ui_exceptions(), 0x40u);
  EXPECT_EQ(config.job_memory_limit(), uint64_t{5} << 32);
  EXPECT_EQ(config.dlls_to_unload(), (std::vector<std::wstring>{L"early.dll", L"later.dll"}));
  EXPECT_EQ(config.delayed_integrity(), 4);
  EXPECT_TRUE(config.random_restricting_sid());
  EXPECT_TRUE(config.lockdown_default_dacl());
  EXPECT_EQ(config.desktop(), 2);
  EXPECT_TRUE(config.IsEnvironmentFiltered());
  EXPECT_TRUE(config.zero_app_shim());
  EXPECT_EQ(config.token_dacl_condition(), std::wstring(L"(WIN://SYSAPPID Contains \"x\")"));
  config.FilterEnvironment(false);
  EXPECT_FALSE(config.IsEnvironmentFiltered());
}

TEST(PolicyConfigBaseTest, SetTokenLevels) {
  struct Case {
    int initial;
    int lockdown;
    int result;
  };
  const Case kCases[] = {{2, 3, kSandboxBadParameters}, {3, 3, kSandboxOk},
                         {5, 0, kSandboxOk},           {0, 1, kSandboxBadParameters},
                         {4, 0, kSandboxOk}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.initial << "/" << c.lockdown);
    PolicyConfigBase config;
    ASSERT_EQ(config.SetTokenLevels(6, 6), 0);
    EXPECT_EQ(config.SetTokenLevels(c.initial, c.lockdown), c.result);
    // A refused call changes nothing.
    EXPECT_EQ(config.InitialTokenLevel(), c.result == 0 ? c.initial : 6);
    EXPECT_EQ(config.LockdownTokenLevel(), c.result == 0 ? c.lockdown : 6);
  }
}

TEST(PolicyConfigBaseTest, Mitigations) {
  struct Case {
    const char* name;
    bool app_container;
    int version;  // at the time of the call
    uint64_t flags;
    int result;
  };
  const Case kCases[] = {
      {"strict handle checks", false, 14, 0x100, kSandboxBadParameters},
      {"dll search order with others", false, 14, 0x200 | 0x8 | 0x40, kSandboxBadParameters},
      {"0x100 whatever else is set", false, 14, 0xFFFF, kSandboxBadParameters},
      {"creation set", false, 14, 0x8 | 0x40 | 0x2000, kSandboxOk},
      {"no container, old system", false, 4, 0x8, kSandboxOk},
      {"container below version 13", true, 12, 0x8, kSandboxBadParameters},
      {"container at version 13", true, 13, 0x8, kSandboxOk},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VersionScope version(14);
    PolicyConfigBase config;
    if (c.app_container) {
      ASSERT_EQ(config.UseLowboxSid(kLowboxSid), 0);
    }
    g_version = c.version;
    EXPECT_EQ(config.SetMitigations(c.flags), c.result);
    EXPECT_EQ(config.Mitigations(), c.result == 0 ? c.flags : 0u);
  }
}

TEST(PolicyConfigBaseTest, DelayedMitigations) {
  struct Case {
    uint64_t flags;
    int result;
  };
  const Case kCases[] = {{0x4, kSandboxBadParameters},
                         {0x1F7F7B, kSandboxOk},
                         {0x200000, kSandboxBadParameters},
                         {0x8000 | 0x8, kSandboxBadParameters},
                         {0x8 | 0x100 | 0x200, kSandboxOk}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.flags);
    PolicyConfigBase config;
    EXPECT_EQ(config.SetDelayedMitigations(c.flags), c.result);
    EXPECT_EQ(config.DelayedMitigations(), c.result == 0 ? c.flags : 0u);
  }
}

TEST(PolicyConfigBaseTest, UseLowboxSid) {
  struct Case {
    const char* name;
    int version;
    const wchar_t* sid;
    bool container_first;
    int result;
  };
  const Case kCases[] = {
      {"version 12", 12, kLowboxSid, false, kSandboxUnsupported},
      {"not a SID", 14, L"S-1-nonsense", false, kSandboxInvalidLowboxSid},
      {"empty", 14, L"", false, kSandboxInvalidLowboxSid},
      {"container already", 14, kLowboxSid, true, kSandboxBadParameters},
      {"valid", 14, kLowboxSid, false, kSandboxOk},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VersionScope version(c.version);
    PolicyConfigBase config;
    if (c.container_first) {
      ASSERT_EQ(config.UseLowboxSid(L"S-1-15-2-9-9"), 0);
    }
    AppContainer* before = config.GetAppContainer();
    EXPECT_EQ(config.UseLowboxSid(c.sid), c.result);
    if (c.result != 0) {
      EXPECT_EQ(config.GetAppContainer(), before);
      continue;
    }
    ASSERT_NE(config.GetAppContainer(), nullptr);
    EXPECT_EQ(config.GetAppContainer()->GetAppContainerType(), kAppContainerLowbox);
    EXPECT_EQ(config.GetAppContainer()->package_name(), L"lowbox");
    EXPECT_EQ(config.GetAppContainer()->container_sid().ToString(), "S-1-15-2-1-2-3-4-5-6-7");
  }
}

TEST(PolicyConfigBaseTest, AppContainerProfileAndIntegrity) {
  // Through the seam with the app-container functions present.
  struct Case {
    const char* name;
    int version;
    int integrity_first;  // 7: SetIntegrity is not called first
    HRESULT register_result;
    int result;
  };
  const Case kCases[] = {
      {"version 12", 12, 7, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), kSandboxUnsupported},
      {"integrity set first", 14, 4, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS),
       kSandboxBadParameters},
      {"profile fails", 14, 7, E_ACCESSDENIED, kSandboxAppContainerProfileFailed},
      {"profile made", 14, 7, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), kSandboxOk},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VersionScope version(c.version);
    InstallAppContainerStandIns(&version.recorder().next());
    g_register_result = c.register_result;
    PolicyConfigBase config;
    if (c.integrity_first != 7) {
      ASSERT_EQ(config.SetIntegrity(c.integrity_first), 0);
    }
    EXPECT_EQ(config.UseAppContainerProfile(L"quasar.sandbox.test"), c.result);
    if (c.result != 0) {
      EXPECT_EQ(config.GetAppContainer(), nullptr);
      continue;
    }
    ASSERT_NE(config.GetAppContainer(), nullptr);
    EXPECT_EQ(config.GetAppContainer()->GetAppContainerType(), kAppContainerDerived);
    EXPECT_EQ(g_registered_display_name, L"Quasar Sandbox");
    // With a container the integrity is the container's, and a second one is refused.
    EXPECT_EQ(config.SetIntegrity(4), kSandboxBadParameters);
    EXPECT_EQ(config.Integrity(), 7);
    EXPECT_EQ(config.UseAppContainerProfile(L"quasar.sandbox.other"), kSandboxBadParameters);
    EXPECT_EQ(config.UseLowboxSid(kLowboxSid), kSandboxBadParameters);
  }
}

TEST(PolicyConfigBaseTest, HandleClosingAndCsrss) {
  struct Case {
    const char* name;
    std::vector<int> kinds;
    bool disconnect;
    uint8_t expected[5];
  };
  const Case kCases[] = {
      {"shell counters", {0}, false, {1, 1, 0, 0, 0}},
      {"DeviceApi", {1}, false, {1, 0, 1, 0, 0}},
      {"KsecDD", {2}, false, {1, 0, 0, 1, 0}},
      {"ALPC ports", {3}, false, {1, 0, 0, 0, 1}},
      {"all kinds", {3, 0, 2, 1}, false, {1, 1, 1, 1, 1}},
      {"DisconnectCsrss alone", {}, true, {1, 0, 0, 0, 1}},
      {"DisconnectCsrss with DeviceApi", {1}, true, {1, 0, 1, 0, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PolicyConfigBase config;
    for (int kind : c.kinds) config.CloseKernelObjectKind(kind);
    if (c.disconnect) config.DisconnectCsrss();
    EXPECT_EQ(memcmp(&config.handle_close_flags(), c.expected, 5), 0);
    EXPECT_EQ(config.csrss_connected(), !c.disconnect);
  }
}

// In a child: CloseKernelObjectKind with the kind in args[0]; the fatal record goes to
// the file args[1] and ends the child with 0x4D.
std::wstring g_record_path;
void WriteRecordAndExit(const std::string& line) {
  (void)kestrel_test::WriteFileBytes(g_record_path, line);
  ExitProcess(0x4D);
}

KESTREL_CHILD_MAIN(CloseInvalidKernelObjectKind) {
  g_record_path = args.at(1);
  logging::SetFatalRecordHandlerForTesting(&WriteRecordAndExit);
  PolicyConfigBase config;
  config.CloseKernelObjectKind(std::stoi(args.at(0)));
  return 1;
}

TEST(PolicyConfigBaseTest, KernelObjectKindOutsideTheTableIsFatal) {
  for (const wchar_t* kind : {L"4", L"-1"}) {
    SCOPED_TRACE(testing::Message() << kind);
    kestrel_test::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::wstring path = dir.path() + L"\\fatal.txt";
    auto child = kestrel_test::SpawnChild("CloseInvalidKernelObjectKind", {kind, path});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(20000), 0x4Du);
    const std::string line = kestrel_test::ReadFileBytes(path).value_or("");
    EXPECT_NE(line.find(":FATAL:"), std::string::npos) << line;
    EXPECT_NE(line.find("invalid kernel object kind"), std::string::npos) << line;
  }
}

TEST(PolicyConfigBaseTest, FileRulesCompileWhenFrozen) {
  PolicyConfigBase config;
  EXPECT_EQ(config.AddFileRule(1, L"c:\\fonts\\*"), 0);
  EXPECT_EQ(config.AddFileRule(0, L"\\??\\c:\\data\\*"), 0);
  // Refused patterns change nothing.
  EXPECT_EQ(config.AddFileRule(0, L""), kSandboxBadParameters);
  EXPECT_EQ(config.AddFileRule(0, L"c:\\a**b"), kSandboxBadParameters);
  EXPECT_EQ(config.AddFileRule(0, nullptr), kSandboxBadParameters);
  // Nothing is compiled before the config is frozen.
  EXPECT_EQ(config.compiled_rules(), nullptr);
  ASSERT_TRUE(config.Freeze());
  EXPECT_TRUE(config.IsFrozen());
  const uint8_t* rules = config.compiled_rules();
  ASSERT_NE(rules, nullptr);
  const CompiledRulesHeader header = HeaderOf(rules);
  EXPECT_EQ(header.data_size, kCompiledRulesDataSize);
  for (uint32_t tag = 0; tag < kCompiledRulesTagCount; ++tag) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(header.entries[tag] != 0, tag >= 3 && tag <= 7);
  }
  struct Case {
    uint32_t tag;
    const wchar_t* name;
    uint32_t access;
    uint32_t open_only;
    EvaluationStatus status;
  };
  const Case kCases[] = {
      {4, L"\\??\\C:\\Fonts\\arial.ttf", 0x80000000, 1, EvaluationStatus::kMatch},
      // Read-only: a write access or a create is not asked.
      {3, L"\\??\\c:\\fonts\\arial.ttf", 0x40000000, 1, EvaluationStatus::kNoMatch},
      {3, L"\\??\\c:\\fonts\\arial.ttf", 0x80000000, 0, EvaluationStatus::kNoMatch},
      {3, L"\\??\\c:\\data\\new.txt", 0x40000000, 0, EvaluationStatus::kMatch},
      {7, L"\\??\\c:\\data\\new.txt", 0, 0, EvaluationStatus::kMatch},
      {4, L"\\??\\c:\\other\\x", 0x80000000, 1, EvaluationStatus::kNoMatch},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.tag << " " << static_cast<const void*>(c.name));
    const EvaluationResult result = EvaluateName(config, c.tag, c.name, c.access, c.open_only);
    EXPECT_EQ(result.status, c.status);
    if (c.status == EvaluationStatus::kMatch) {
      EXPECT_EQ(result.action, PolicyAction::kAskBroker);
    }
  }

  // The builder is gone: rules added now change nothing compiled.
  std::vector<uint8_t> before(rules, rules + kCompiledRulesSize);
  EXPECT_EQ(config.AddFileRule(0, L"c:\\late\\*"), kSandboxBadParameters);
  EXPECT_EQ(config.FakeGdiStartup(), kSandboxBadParameters);
  EXPECT_TRUE(config.Freeze());
  EXPECT_EQ(config.compiled_rules(), rules);
  EXPECT_EQ(memcmp(before.data(), config.compiled_rules(), kCompiledRulesSize), 0);
  EXPECT_EQ(EvaluateName(config, 4, L"\\??\\c:\\late\\x", 0x80000000, 1).status,
            EvaluationStatus::kNoMatch);
}

TEST(PolicyConfigBaseTest, FreezeWithoutRules) {
  PolicyConfigBase config;
  ASSERT_TRUE(config.Freeze());
  EXPECT_TRUE(config.IsFrozen());
  EXPECT_EQ(config.compiled_rules(), nullptr);
  EXPECT_EQ(config.AddFileRule(0, L"c:\\x\\*"), kSandboxBadParameters);
  EXPECT_EQ(config.compiled_rules(), nullptr);
}

TEST(PolicyConfigBaseTest, RulesThatDoNotCompileNeverFreeze) {
  // Each call adds five rules with the pattern's string; three long patterns are more
  // than the 24,400 bytes of the compiled data area.
  PolicyConfigBase config;
  for (wchar_t letter : {L'a', L'b', L'c'}) {
    const std::wstring pattern = L"c:\\" + std::wstring(1500, letter);
    ASSERT_EQ(config.AddFileRule(0, pattern.c_str()), 0);
  }
  EXPECT_FALSE(config.Freeze());
  EXPECT_FALSE(config.IsFrozen());
  EXPECT_EQ(config.compiled_rules(), nullptr);
  // No later spawn gets the config without its rules.
  EXPECT_FALSE(config.Freeze());
  EXPECT_FALSE(config.IsFrozen());
  EXPECT_EQ(config.AddFileRule(0, L"c:\\x\\*"), kSandboxBadParameters);
}

TEST(PolicyConfigBaseTest, FakeGdiStartup) {
  PolicyConfigBase config;
  EXPECT_EQ(config.FakeGdiStartup(), 0);
  ASSERT_TRUE(config.Freeze());
  ASSERT_NE(config.compiled_rules(), nullptr);
  const CompiledRulesHeader header = HeaderOf(config.compiled_rules());
  for (uint32_t tag = 0; tag < kCompiledRulesTagCount; ++tag) {
    SCOPED_TRACE(tag);
    const bool gdi = tag >= 10 && tag <= 12;
    EXPECT_EQ(header.entries[tag] != 0, gdi);
    if (!gdi) continue;
    // Unconditional: any parameters give fake success.
    const EvaluationResult result = EvaluateName(config, tag, L"anything");
    EXPECT_EQ(result.status, EvaluationStatus::kMatch);
    EXPECT_EQ(result.action, PolicyAction::kFakeSuccess);
  }
}

// A real DLL to permit: a copy of the system's version.dll in a fresh directory.
std::wstring CopySystemDll(const kestrel_test::ScopedTempDir& dir) {
  wchar_t system[MAX_PATH] = {};
  if (!GetSystemDirectoryW(system, MAX_PATH)) return L"";
  const std::wstring copy = dir.path() + L"\\permitted.dll";
  if (!CopyFileW((std::wstring(system) + L"\\version.dll").c_str(), copy.c_str(), TRUE)) {
    return L"";
  }
  return copy;
}

TEST(PolicyConfigBaseTest, PermitDllFileMakesAnInheritableSectionAndARule) {
  VersionScope version(14);
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring dll = CopySystemDll(dir);
  ASSERT_FALSE(dll.empty());
  PolicyConfigBase config;
  ASSERT_EQ(config.PermitDllFile(dll.c_str()), 0);
  ASSERT_EQ(config.extra_dll_handles().size(), 1u);
  const HANDLE section = config.extra_dll_handles()[0].get();
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(section, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
  EXPECT_EQ(QueryObjectString(section, 2), L"Section");

  ASSERT_TRUE(config.Freeze());
  // The child names the file by the object name of its own handle of it.
  ScopedHandle file(CreateFileW(dll.c_str(), FILE_EXECUTE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.is_valid());
  const std::wstring nt_name = QueryObjectString(file.get(), 1);
  ASSERT_FALSE(nt_name.empty());
  const EvaluationResult result = EvaluateName(config, kSectionCreateTag, nt_name);
  EXPECT_EQ(result.status, EvaluationStatus::kMatch);
  EXPECT_EQ(result.action, PolicyAction::kReturnConst);
  EXPECT_EQ(result.constant, reinterpret_cast<uintptr_t>(section));
  // Exact: another file of the same directory, or a longer name, is not matched.
  EXPECT_EQ(EvaluateName(config, kSectionCreateTag, nt_name + L"x").status,
            EvaluationStatus::kNoMatch);
  const std::wstring other = nt_name.substr(0, nt_name.rfind(L'\\')) + L"\\other.dll";
  EXPECT_EQ(EvaluateName(config, kSectionCreateTag, other).status, EvaluationStatus::kNoMatch);
}

TEST(PolicyConfigBaseTest, PermitDllFileRefusals) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring missing = dir.path() + L"\\missing.dll";
  const std::wstring not_an_image = dir.path() + L"\\not_an_image.dll";
  ASSERT_TRUE(kestrel_test::WriteFileBytes(not_an_image, std::string(4096, 'x')));
  struct Case {
    const char* name;
    int version;
    const std::wstring* path;
    int result;
  };
  const Case kCases[] = {
      {"missing file", 14, &missing, kSandboxBadParameters},
      {"not an image", 14, &not_an_image, kSandboxBadParameters},
      // Up to version value 7 nothing is opened: even a missing file gives 0.
      {"version 7", 7, &missing, kSandboxOk},
      {"version 4", 4, &not_an_image, kSandboxOk},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VersionScope version(c.version);
    PolicyConfigBase config;
    EXPECT_EQ(config.PermitDllFile(c.path->c_str()), c.result);
    EXPECT_TRUE(config.extra_dll_handles().empty());
    ASSERT_TRUE(config.Freeze());
    EXPECT_EQ(config.compiled_rules(), nullptr);
  }
}

}  // namespace
}  // namespace sandbox
