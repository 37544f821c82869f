// Mitigations applied through the platform seam: every call in order with its values,
// the applied set, the cached platform mask, the thread opt-out and the fatal failure.
// Policies are recorded and not applied to the test process itself (they would harden
// the test executable); one child applies a set for real. The Windows version value
// comes through the seam (see windows_version_win_test.cc for the manifest's value).
// Wine accepts every mitigation policy and applies none: GetProcessMitigationPolicy
// writes nothing there.
#include "sandbox/win/src/mitigations/process_mitigations_win.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/logging.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

using sandbox::test::RecordedCall;
using sandbox::test::RecordingPlatformCalls;
using sandbox::test::RunningUnderWine;

int g_version = 14;
int Version() { return g_version; }

BOOL WINAPI AcceptPolicy(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T) { return TRUE; }
BOOL WINAPI AcceptDllDirectories(DWORD) { return TRUE; }
DWORD WINAPI AcceptSecurityInfo(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL,
                                PACL) {
  return ERROR_SUCCESS;
}
BOOL WINAPI AcceptThreadInformation(HANDLE, THREAD_INFORMATION_CLASS, LPVOID, DWORD) {
  return TRUE;
}

// Records everything; applies nothing to this process but the heap option.
void RecordOnly(PlatformCalls* calls) {
  calls->windows_version = Version;
  calls->set_process_mitigation_policy = AcceptPolicy;
  calls->set_default_dll_directories = AcceptDllDirectories;
  calls->set_security_info = AcceptSecurityInfo;
  calls->set_thread_information = AcceptThreadInformation;
}

// The names and first values of the applying calls.
std::vector<std::pair<std::string, std::vector<uint64_t>>> Applying(
    const RecordingPlatformCalls& recorder) {
  std::vector<std::pair<std::string, std::vector<uint64_t>>> calls;
  for (const RecordedCall& c : recorder.all()) {
    if (c.name == "SetProcessMitigationPolicy" || c.name == "SetDefaultDllDirectories" ||
        c.name == "HeapSetInformation") {
      calls.push_back({c.name, c.values});
    } else if (c.name == "SetSecurityInfo") {
      calls.push_back({c.name, {c.values[1], c.label_aces.empty() ? 0 : c.label_aces[0].mask & 6}});
    }
  }
  return calls;
}

using Calls = std::vector<std::pair<std::string, std::vector<uint64_t>>>;

TEST(ApplyMitigationsTest, CallsInOrderWithTheirValues) {
  const Calls all_v14 = {
      {"SetDefaultDllDirectories", {0xC00}},
      {"HeapSetInformation", {HeapEnableTerminationOnCorruption}},
      {"SetSecurityInfo", {LABEL_SECURITY_INFORMATION, 6}},
      // The post-start mask has no high-entropy bit (0x80): bottom-up, force
      // relocation and required relocations.
      {"SetProcessMitigationPolicy", {1, 4, 0xB}},
      {"SetProcessMitigationPolicy", {3, 4, 3}},
      {"SetProcessMitigationPolicy", {4, 4, 1}},
      {"SetProcessMitigationPolicy", {6, 4, 1}},
      {"SetProcessMitigationPolicy", {2, 4, 1}},
      {"SetProcessMitigationPolicy", {9, 4, 1}},
      {"SetProcessMitigationPolicy", {8, 4, 1}},
      {"SetProcessMitigationPolicy", {10, 4, 7}},
      {"SetProcessMitigationPolicy", {2, 4, 3}},
  };
  Calls all_v8(all_v14.begin(), all_v14.end() - 1);
  all_v8.back().second[2] = 3;
  const Calls all_v7(all_v14.begin(), all_v14.begin() + 9);
  struct Case {
    const char* name;
    int version;
    MitigationSet starting;
    MitigationSet additional;
    Calls calls;
    MitigationSet applied;
  };
  const Case kCases[] = {
      // Bits 0x1 and 0x2 have no step and are never recorded as applied.
      {"every post-start bit, version 14", 14, 0, kPostStartMitigationsMask, all_v14,
       kPostStartMitigationsMask & ~MitigationSet{0x3}},
      {"version 8: no opt-out policy, no prefer-system32", 8, 0, kPostStartMitigationsMask, all_v8,
       kPostStartMitigationsMask & ~MitigationSet{0x4003}},
      {"version 7 stops after the font policy", 7, 0, kPostStartMitigationsMask, all_v7,
       0x58 | 0x100 | 0x200 | 0x400 | 0x20 | 0x800 | 0x1000 | 0x2000 | 0x10000},
      {"the launch set on top of the starting set", 14, 0x1000, 0x403,
       {{"SetSecurityInfo", {LABEL_SECURITY_INFORMATION, 6}}}, 0x400},
      {"already applied: no call", 14, 0x2020, 0x20, {}, 0x2020},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetMitigationStateForTesting();
    g_version = c.version;
    RecordStartingMitigations(c.starting);
    RecordingPlatformCalls recorder;
    RecordOnly(&recorder.next());
    ASSERT_TRUE(ApplyToCurrentProcess(AppliedMitigations(), c.additional));
    EXPECT_EQ(Applying(recorder), c.calls);
    EXPECT_EQ(AppliedMitigations(), c.applied | c.starting);
  }
  ResetMitigationStateForTesting();
}

TEST(ApplyMitigationsTest, FailingStepsStopWithFalse) {
  struct Case {
    const char* name;
    void (*break_it)(PlatformCalls*);
    MitigationSet applied;  // what got in before the failure
  };
  const Case kCases[] = {
      {"SetDefaultDllDirectories",
       [](PlatformCalls* c) { c->set_default_dll_directories = [](DWORD) -> BOOL { return FALSE; }; },
       0},
      {"HeapSetInformation",
       [](PlatformCalls* c) {
         c->heap_set_information = [](HANDLE, HEAP_INFORMATION_CLASS, PVOID, SIZE_T) -> BOOL {
           return FALSE;
         };
       },
       0x200},
      {"token label",
       [](PlatformCalls* c) {
         c->set_security_info = [](HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL,
                                   PACL) -> DWORD { return ERROR_ACCESS_DENIED; };
       },
       0x220},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetMitigationStateForTesting();
    g_version = 14;
    RecordingPlatformCalls recorder;
    RecordOnly(&recorder.next());
    c.break_it(&recorder.next());
    EXPECT_FALSE(ApplyToCurrentProcess(0, 0x620 | 0x8));
    EXPECT_EQ(AppliedMitigations(), c.applied);
    EXPECT_TRUE(recorder.Calls("SetProcessMitigationPolicy").empty());
  }
  ResetMitigationStateForTesting();
}

// In a child: a SetProcessMitigationPolicy that fails; the fatal record goes to the
// file named by the argument and the child ends with 0x4D.
std::wstring g_fatal_path;
void WriteFatalRecord(const std::string& line) {
  (void)kestrel_test::WriteFileBytes(g_fatal_path, line);
  ExitProcess(0x4D);
}

KESTREL_CHILD_MAIN(FailingMitigationPolicy) {
  g_fatal_path = args.at(0);
  logging::SetFatalRecordHandlerForTesting(&WriteFatalRecord);
  RecordingPlatformCalls recorder;
  RecordOnly(&recorder.next());
  recorder.next().set_process_mitigation_policy = [](PROCESS_MITIGATION_POLICY, PVOID,
                                                     SIZE_T) -> BOOL { return FALSE; };
  (void)ApplyToCurrentProcess(0, 0x2000);
  return 1;
}

TEST(ApplyMitigationsTest, FailedPolicyIsFatalWithItsNumber) {
  kestrel_test::ScopedTempDir dir;
  const std::wstring path = dir.path() + L"\\fatal.txt";
  auto child = kestrel_test::SpawnChild("FailingMitigationPolicy", {path});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(20000), 0x4Du);
  const std::string line = kestrel_test::ReadFileBytes(path).value_or("");
  EXPECT_NE(line.find(":FATAL:sandbox/win/src/mitigations/process_mitigations.cc:88] "
                      "SetProcessMitigationPolicy failed with Policy: 2"),
            std::string::npos)
      << line;
}

// In a child: applies a set with the real calls, then reads the ASLR policy back.
// Exits with 0x100 | the ASLR flags read back, or 0x200 when applying failed.
KESTREL_CHILD_MAIN(ApplyRealMitigations) {
  if (!ApplyToCurrentProcess(0, 0x8 | 0x40 | 0x20 | 0x1000)) return 0x200;
  DWORD aslr = 0;  // GetProcessMitigationPolicy writes nothing under Wine
  if (!GetProcessMitigationPolicy(GetCurrentProcess(), ProcessASLRPolicy, &aslr, sizeof(aslr))) {
    return 0x201;
  }
  return static_cast<int>(0x100 | (aslr & 0xF));
}

TEST(ApplyMitigationsTest, RealCallsInAChild) {
  auto child = kestrel_test::SpawnChild("ApplyRealMitigations", {});
  ASSERT_TRUE(child);
  const std::optional<uint32_t> code = child->WaitForExit(20000);
  ASSERT_TRUE(code);
  if (RunningUnderWine()) {
    // Accepted, applied nothing.
    EXPECT_EQ(*code, 0x100u);
  } else {
    EXPECT_EQ(*code & 0x103u, 0x103u) << "bottom-up and force relocation";
  }
}

uint64_t g_mask[2];
BOOL WINAPI FakeOptionsMask(HANDLE, PROCESS_MITIGATION_POLICY policy, PVOID buffer, SIZE_T size) {
  if (policy != ProcessMitigationOptionsMask) return FALSE;
  memcpy(buffer, g_mask, size);
  return TRUE;
}

TEST(ConvertForCreationTest, PlatformMaskIsReadOnceAndApplied) {
  struct Case {
    const char* name;
    int version;
    uint64_t mask1, mask2;
    MitigationSet flags;
    uint64_t word1, word2;
    size_t size;
    uint64_t read_size;
  };
  const Case kCases[] = {
      {"version 14, all supported", 14, ~0ull, ~0ull, 0x8 | 0x10000000, 0x100, 1 << 12, 16, 16},
      {"version 14, word 2 unsupported", 14, ~0ull, 0, 0x8 | 0x10000000, 0x100, 0, 8, 16},
      {"version 9 reads 8 bytes", 9, ~0ull, ~0ull, 0x8 | 0x10000000, 0x100, 0, 8, 8},
      {"word 1 partly supported", 14, 0x1000, 0, 0x8 | 0x20, 0x1000, 0, 8, 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetMitigationStateForTesting();
    g_version = c.version;
    g_mask[0] = c.mask1;
    g_mask[1] = c.mask2;
    RecordingPlatformCalls recorder;
    recorder.next().windows_version = Version;
    recorder.next().get_process_mitigation_policy = FakeOptionsMask;
    for (int i = 0; i < 2; ++i) {
      const CreationMitigations m = ConvertForCreation(c.flags);
      EXPECT_EQ(m.word1, c.word1);
      EXPECT_EQ(m.word2, c.word2);
      EXPECT_EQ(m.size, c.size);
    }
    const auto reads = recorder.Calls("GetProcessMitigationPolicy");
    ASSERT_EQ(reads.size(), 1u) << "read once per process";
    EXPECT_EQ(reads[0].values, (std::vector<uint64_t>{ProcessMitigationOptionsMask, c.read_size}));
  }
  ResetMitigationStateForTesting();
}

TEST(ConvertForCreationTest, ThisSystemsMask) {
  ResetMitigationStateForTesting();
  RecordingPlatformCalls recorder;
  recorder.next().windows_version = [] { return 14; };
  const CreationMitigations m = ConvertForCreation(0x8);
  // Wine's GetProcessMitigationPolicy succeeds and writes nothing: no policy is
  // supported there, so nothing reaches process creation.
  EXPECT_EQ(m.word1, RunningUnderWine() ? 0u : 0x100u);
  ResetMitigationStateForTesting();
}

KESTREL_CHILD_MAIN(ExitZero) { return 0; }

TEST(CreationAttributesTest, PolicyWordsAndComponentFilter) {
  struct Case {
    const char* name;
    CreationMitigations mitigations;
    std::vector<std::vector<uint64_t>> calls;  // attribute, size, first 8 bytes
  };
  const Case kCases[] = {
      {"word 1", {0x100, 0, 8, 0}, {{0x20007, 8, 0x100}}},
      {"both words", {0x1000, uint64_t{1} << 12, 16, 0}, {{0x20007, 16, 0x1000}}},
      {"component filter", {0, 0, 8, 1}, {{0x2001A, 4, 1}}},
      {"all", {0x10000, 0, 8, 1}, {{0x20007, 8, 0x10000}, {0x2001A, 4, 1}}},
      {"nothing", {0, 0, 8, 0}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int count = CreationAttributeCount(c.mitigations);
    EXPECT_EQ(count, static_cast<int>(c.calls.size()));
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, std::max(count, 1), 0, &size);
    std::vector<uint8_t> buffer(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    ASSERT_TRUE(InitializeProcThreadAttributeList(list, std::max(count, 1), 0, &size));
    RecordingPlatformCalls recorder;
    EXPECT_EQ(WriteCreationMitigationAttributes(list, &c.mitigations), count);
    std::vector<std::vector<uint64_t>> recorded;
    for (const auto& call : recorder.Calls("UpdateProcThreadAttribute")) {
      recorded.push_back(call.values);
    }
    EXPECT_EQ(recorded, c.calls);
    if (!c.mitigations.component_filter && count > 0) {
      // The list starts a real process (Wine accepts the policy and ignores it).
      STARTUPINFOEXW startup = {};
      startup.StartupInfo.cb = sizeof(startup);
      startup.lpAttributeList = list;
      std::wstring command = L"\"" + kestrel_test::SelfPath() + L"\" --kestrel-test-child=ExitZero";
      PROCESS_INFORMATION process = {};
      ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                                 EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                 &startup.StartupInfo, &process));
      base::win::ScopedHandle process_handle(process.hProcess);
      base::win::ScopedHandle thread_handle(process.hThread);
      ASSERT_EQ(WaitForSingleObject(process_handle.get(), 20000), WAIT_OBJECT_0);
      DWORD code = 1;
      EXPECT_TRUE(GetExitCodeProcess(process_handle.get(), &code));
      EXPECT_EQ(code, 0u);
    }
    DeleteProcThreadAttributeList(list);
  }
  // A system without the component filter attribute (ERROR_NOT_SUPPORTED) still counts
  // it as written; any other failure fails.
  for (DWORD error : {DWORD{ERROR_NOT_SUPPORTED}, DWORD{ERROR_INVALID_PARAMETER}}) {
    SCOPED_TRACE(error);
    static DWORD s_error;
    s_error = error;
    RecordingPlatformCalls recorder;
    recorder.next().update_proc_thread_attribute = [](LPPROC_THREAD_ATTRIBUTE_LIST, DWORD,
                                                      DWORD_PTR, PVOID, SIZE_T, PVOID,
                                                      PSIZE_T) -> BOOL {
      SetLastError(s_error);
      return FALSE;
    };
    const CreationMitigations filter_only = {0, 0, 8, 1};
    EXPECT_EQ(WriteCreationMitigationAttributes(nullptr, &filter_only),
              error == ERROR_NOT_SUPPORTED ? 1 : -1);
  }
}

TEST(ApplyToCurrentThreadTest, OnlyTheDynamicCodeOptOut) {
  struct Case {
    const char* name;
    MitigationSet flags;
    int version;
    bool result;
    bool call;
  };
  const Case kCases[] = {
      {"opt-out on 14", 0x8000, 14, true, true},
      {"opt-out on 9", 0x8000, 9, true, true},
      {"opt-out on 8: nothing to do", 0x8000, 8, true, false},
      {"process bit refused", 0x4000, 14, false, false},
      {"opt-out with another bit refused", 0x8000 | 0x20, 14, false, false},
      {"nothing", 0, 14, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    g_version = c.version;
    RecordingPlatformCalls recorder;
    RecordOnly(&recorder.next());
    EXPECT_EQ(ApplyToCurrentThread(c.flags), c.result);
    const auto calls = recorder.Calls("SetThreadInformation");
    ASSERT_EQ(calls.size(), c.call ? 1u : 0u);
    if (c.call) {
      EXPECT_EQ(calls[0].values, (std::vector<uint64_t>{ThreadDynamicCodePolicy, 4, 1}));
    }
  }
  // The system's own call: Wine returns FALSE (with error 0) for this class.
  RecordingPlatformCalls recorder;
  recorder.next().windows_version = [] { return 14; };
  EXPECT_EQ(ApplyToCurrentThread(0x8000), !RunningUnderWine());
}

}  // namespace
}  // namespace sandbox
