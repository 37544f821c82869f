// The handle closer in real children of this test executable: named sections and
// files are closed by its rules, a closed file's slot is refilled with an event, and
// with "verifier.dll" loaded nothing is closed.
//
// Wine has no handle-table query (ProcessHandleTable answers STATUS_INVALID_INFO_CLASS),
// and no "\Device\KsecDD" or "\Device\DeviceApi" to open. So most cases hand the
// closer their own list (every handle value that answers a type query) and name two
// ordinary files as those devices; the queries of types, names and everything the
// closer does with a handle are the system's own. One case runs the real list query.
#include "sandbox/win/src/target_services/handle_closer_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

constexpr wchar_t kShellCounters[] = L"windows_shell_global_counters";

HANDLE g_ksec_dd_stand_in = nullptr;
HANDLE g_device_api_stand_in = nullptr;

// Every handle value of this process that answers a type query. Handle values are
// small multiples of 4; a test child holds a few dozen.
bool ProbeHandles(std::vector<HANDLE>* handles) {
  handles->clear();
  for (uintptr_t value = 4; value <= 0x4000; value += 4) {
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    if (HandleCloser::TypeName(handle)) handles->push_back(handle);
  }
  return true;
}

std::optional<std::wstring> NameWithStandIns(HANDLE handle) {
  if (handle == g_ksec_dd_stand_in) return std::wstring(L"\\Device\\KsecDD");
  if (handle == g_device_api_stand_in) return std::wstring(L"\\Device\\DeviceApi");
  return HandleCloser::ObjectName(handle);
}

constexpr HandleCloserQueries kProbingQueries = {&ProbeHandles, &NameWithStandIns};

HANDLE OpenSelf() {
  // Opened by hand and never owned: the closer is to close some of these.
  return CreateFileW(kestrel_test::SelfPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

bool IsType(HANDLE handle, const wchar_t* type) {
  const std::optional<std::wstring> name = HandleCloser::TypeName(handle);
  return name && *name == type;
}

// args[0]: "rules" (own list, the shell-counters and KsecDD rules on),
// "verifier=PATH" (the same after loading PATH, a copy named verifier.dll),
// "real" (the system's handle list, the shell-counters rule on).
KESTREL_CHILD_MAIN(HandleCloserChild) {
  if (args.size() != 1) return 2;
  const std::wstring mode = args[0];
  if (mode.rfind(L"verifier=", 0) == 0) {
    if (!LoadLibraryW(mode.substr(9).c_str())) return 3;
    if (!GetModuleHandleW(L"verifier.dll")) return 4;
  }
  // The file first: its slot is the lowest that the closer frees, the one that any
  // new handle of the closer's own would take.
  g_ksec_dd_stand_in = OpenSelf();
  const HANDLE counters =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, kShellCounters);
  const std::wstring other_name = L"kestrel_closer_other_" + std::to_wstring(GetCurrentProcessId());
  const HANDLE other_section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                  0, 4096, other_name.c_str());
  const HANDLE plain_file = OpenSelf();
  g_device_api_stand_in = OpenSelf();
  if (!counters || !other_section || plain_file == INVALID_HANDLE_VALUE ||
      g_ksec_dd_stand_in == INVALID_HANDLE_VALUE ||
      g_device_api_stand_in == INVALID_HANDLE_VALUE) {
    return 5;
  }
  // The closer may not mind a protected handle.
  if (!SetHandleInformation(counters, HANDLE_FLAG_PROTECT_FROM_CLOSE,
                            HANDLE_FLAG_PROTECT_FROM_CLOSE)) {
    return 6;
  }

  HandleCloseFlags flags;
  flags.enabled = 1;
  flags.shell_global_counters = 1;
  if (mode == L"real") {
    HandleCloser closer(flags);
    if (!closer.Run()) return GetLastError() == ERROR_INVALID_PARAMETER ? 20 : 21;
    return IsType(counters, L"Section") ? 22 : 0;
  }
  flags.ksec_dd = 1;
  flags.alpc_ports = 1;  // there are none: nothing to prepare, CSRSS stays connected
  HandleCloser::SetQueriesForTesting(&kProbingQueries);
  HandleCloser closer(flags);
  if (!closer.Run()) return 7;
  HandleCloser::SetQueriesForTesting(nullptr);
  if (!CurrentTargetState().csrss_connected) return 8;

  const bool untouched = mode != L"rules";
  if (untouched) {
    if (closer.closed_count() != 0) return 30;
    if (!IsType(counters, L"Section") || !IsType(g_ksec_dd_stand_in, L"File")) return 31;
  } else {
    if (closer.closed_count() != 2 || closer.filled_count() != 1) return 10;
    if (IsType(counters, L"Section")) return 11;
    // The file's value now names a duplicate of the closer's unnamed event.
    if (!IsType(g_ksec_dd_stand_in, L"Event")) return 12;
    if (HandleCloser::ObjectName(g_ksec_dd_stand_in) != std::wstring()) return 13;
  }
  // What no rule names stays as it was.
  if (!IsType(other_section, L"Section")) return 14;
  const std::optional<std::wstring> name = HandleCloser::ObjectName(other_section);
  if (!name || name->find(other_name) == std::wstring::npos) return 15;
  if (!IsType(plain_file, L"File") || !IsType(g_device_api_stand_in, L"File")) return 16;
  return 0;
}

// The read end of a synchronous pipe with a read pending, and what lets a stuck name
// query of it go at the end.
HANDLE g_pending_read_end = nullptr;
HANDLE g_release_stuck_query = nullptr;

// A name query that does not return while the read is pending, as the system's does on
// Windows.
std::optional<std::wstring> NameStuckOnThePipe(HANDLE handle) {
  if (handle == g_pending_read_end) WaitForSingleObject(g_release_stuck_query, INFINITE);
  return NameWithStandIns(handle);
}

constexpr HandleCloserQueries kStuckPipeQueries = {&ProbeHandles, &NameStuckOnThePipe};

DWORD WINAPI ReadOneByte(void* pipe) {
  char byte = 0;
  DWORD read = 0;
  return ReadFile(static_cast<HANDLE>(pipe), &byte, 1, &read, nullptr) && read == 1 ? 0 : 1;
}

// args[0]: "system" (the system's own name queries) or "stuck" (the pipe's never
// answers). The child holds a synchronous pipe with a read pending on another thread
// and runs the closer with the KsecDD rule.
KESTREL_CHILD_MAIN(HandleCloserPendingPipeChild) {
  if (args.size() != 1) return 2;
  g_ksec_dd_stand_in = OpenSelf();
  // The pipe's ends are not owned either: the closer is to leave them alone, and the
  // test looks at them after it ran.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (g_ksec_dd_stand_in == INVALID_HANDLE_VALUE || !CreatePipe(&read_end, &write_end, nullptr, 0)) {
    return 3;
  }
  g_pending_read_end = read_end;
  base::win::ScopedHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  g_release_stuck_query = release.get();
  base::win::ScopedHandle reader(CreateThread(nullptr, 0, &ReadOneByte, read_end, 0, nullptr));
  if (!release.is_valid() || !reader.is_valid()) return 4;
  Sleep(200);  // the read is pending by then (it cannot end: nothing is written yet)
  if (WaitForSingleObject(reader.get(), 0) != WAIT_TIMEOUT) return 5;

  HandleCloseFlags flags;
  flags.enabled = 1;
  flags.ksec_dd = 1;
  HandleCloser::SetQueriesForTesting(args[0] == L"stuck" ? &kStuckPipeQueries
                                                         : &kProbingQueries);
  HandleCloser closer(flags);
  const ULONGLONG started = GetTickCount64();
  const bool ran = closer.Run();
  const ULONGLONG took = GetTickCount64() - started;
  HandleCloser::SetQueriesForTesting(nullptr);
  if (!ran) return 40;
  if (took > 10000) return 41;
  if (args[0] == L"stuck" && took + 50 < HandleCloser::kFileNameQueryTimeoutMs) return 42;
  if (closer.closed_count() != 1 || !IsType(g_ksec_dd_stand_in, L"Event")) return 43;
  if (!IsType(read_end, L"File") || !IsType(write_end, L"File")) return 44;
  // The read ends, and so does a stuck query.
  SetEvent(release.get());
  DWORD written = 0;
  if (!WriteFile(write_end, "x", 1, &written, nullptr)) return 45;
  if (WaitForSingleObject(reader.get(), 10000) != WAIT_OBJECT_0) return 46;
  return 0;
}

KESTREL_CHILD_MAIN(HandleCloserDisabled) {
  HandleCloseFlags flags;
  flags.shell_global_counters = 1;
  HandleCloser closer(flags);  // fatal: not enabled
  return 0;
}

TEST(HandleCloserTest, NamedSectionsAndFilesAreClosedAndFileSlotsRefilled) {
  auto child = kestrel_test::SpawnChild("HandleCloserChild", {L"rules"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(30000), 0u)
      << "7 failed, 8 CSRSS disconnected, 10 counts, 11 section open, 12-13 no filler, "
         "14-16 an unnamed handle was touched";
}

// A File handle whose name does not come (a synchronous pipe with a read pending) is
// left alone after a bounded wait, and the closer goes on to close what its rules
// name. Under Wine the system answers the query of such a pipe at once ("system");
// the query that blocks, as Windows' does, is made through the queries seam ("stuck").
TEST(HandleCloserTest, PendingPipeReadDoesNotHangTheCloser) {
  for (const wchar_t* mode : {L"system", L"stuck"}) {
    SCOPED_TRACE(testing::Message() << mode);
    auto child = kestrel_test::SpawnChild("HandleCloserPendingPipeChild", {mode});
    ASSERT_TRUE(child);
    const std::optional<uint32_t> code = child->WaitForExit(30000);
    if (!code) child->Terminate(1);
    EXPECT_EQ(code, 0u) << "none: the closer hung; 40 Run failed, 41-42 its time, 43 the "
                           "rule's file stayed open, 44 the pipe was closed, 45-46 the read";
  }
}

TEST(HandleCloserTest, WithVerifierLoadedNothingIsClosed) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring copy = dir.path() + L"\\verifier.dll";
  ASSERT_TRUE(CopyFileW((kestrel_test::SelfDir() + L"sandbox_target_test_module.dll").c_str(),
                        copy.c_str(), TRUE));
  auto child = kestrel_test::SpawnChild("HandleCloserChild", {L"verifier=" + copy});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(30000), 0u) << "30-31 something was closed";
}

TEST(HandleCloserTest, SystemHandleList) {
  auto child = kestrel_test::SpawnChild("HandleCloserChild", {L"real"});
  ASSERT_TRUE(child);
  const std::optional<uint32_t> code = child->WaitForExit(30000);
  if (sandbox::test::RunningUnderWine()) {
    // Wine 8 has no ProcessHandleTable query: the closer reports the failure, with the
    // Windows error of STATUS_INVALID_INFO_CLASS.
    EXPECT_EQ(code, 20u);
  } else {
    EXPECT_EQ(code, 0u) << "21 the list failed, 22 the section stayed open";
  }
}

TEST(HandleCloserTest, ACloserThatIsNotEnabledIsFatal) {
  auto child = kestrel_test::SpawnChild("HandleCloserDisabled", {});
  ASSERT_TRUE(child);
  const std::optional<uint32_t> code = child->WaitForExit(30000);
  ASSERT_TRUE(code);
  EXPECT_GE(*code, 0x80000000u) << "a crash, not an exit";
}

}  // namespace
}  // namespace sandbox
