// Crash clients that fault at known places, and the parent's side.
#include "faultbay/triage/test/triage_crash_client_win.h"

#include <gtest/gtest.h>

#include <set>

#include "base/win/windows_include.h"
#include "faultbay/client/crash_report_database_win.h"
#include "faultbay/handler/test/handler_test_client_win.h"
#include "test/child_process.h"

namespace {
// Read through a volatile pointer so that no compiler sees the null write coming.
int* volatile g_null_target = nullptr;
// Volatile, so the compiler must read it on each call and cannot conclude that the recursion has
// no end.
volatile int g_keep_recursing = 1;
// The recursion depth at which TriageRecurse faults; -1: never (it overflows).
volatile int g_fault_depth = -1;
}  // namespace

extern "C" {

// The innermost of three nested calls; given the null target, the store here is what faults.
__attribute__((noinline)) void TriageDeepLevel3(volatile int* target) {
  *target = 3;
  __asm__ volatile("");
}

// Each level has to show up as a frame of its own in the crashed stack. noinline keeps the
// function separate, and the empty asm after the call keeps the call from becoming a tail jump,
// which would drop this frame.
__attribute__((noinline)) void TriageDeepLevel2(volatile int* target) {
  TriageDeepLevel3(target);
  __asm__ volatile("");
}

__attribute__((noinline)) void TriageDeepLevel1(volatile int* target) {
  TriageDeepLevel2(target);
  __asm__ volatile("");
}

__attribute__((noinline)) void TriageOtherPlace(volatile int* target) {
  // Index 1 puts the faulting address at 4, not 0, when the target is null.
  target[1] = 5;
  __asm__ volatile("");
}

// Gives the leaf a known caller. As the leaf has no unwind data, a walker reaches this frame
// through the return address at the top of the stack.
__attribute__((noinline)) void TriageLeafCaller(volatile int* target) {
  TriageLeafCrash(target);
  __asm__ volatile("");
}

// The volatile array makes each call use stack, and reading it after the recursive call keeps the
// recursion from being turned into a loop.
__attribute__((noinline)) int TriageRecurse(int depth) {
  volatile char page[128];
  page[0] = static_cast<char>(depth);
  // Depth counts up from 0, so a fault depth of 3 leaves four TriageRecurse frames on the stack,
  // and the default of -1 is not met.
  if (depth == g_fault_depth) *g_null_target = depth;
  const int below = g_keep_recursing ? TriageRecurse(depth + 1) : 0;
  return below + page[0];
}

}  // extern "C"

// A leaf function in the form the x64 convention allows without unwind data: it
// changes no nonvolatile register and not the stack pointer, so the assembler gives it
// no function-table entry.
__asm__(
    ".text\n"
    ".globl TriageLeafCrash\n"
    "TriageLeafCrash:\n"
    "  movl $7, (%rcx)\n"
    "  ret\n");

namespace faultbay::test {

namespace {

constexpr wchar_t kModuleName[] = L"triage_test_module.dll";

}  // namespace

// These strings go to the child as its second argument and must match the ones
// TriageCrashingClient compares with; a name it does not know makes it return 41.
const wchar_t* CrashPlaceName(CrashPlace place) {
  switch (place) {
    case CrashPlace::kDeep:
      return L"deep";
    case CrashPlace::kOther:
      return L"other";
    case CrashPlace::kModule:
      return L"module";
    case CrashPlace::kLeaf:
      return L"leaf";
    case CrashPlace::kOverflow:
      return L"overflow";
    case CrashPlace::kRecursion:
      return L"recursion";
  }
  return L"?";
}

// The exit code expected of the crashed child: the stack overflow exception for kOverflow, an
// access violation for the rest.
uint32_t CrashPlaceCode(CrashPlace place) {
  return place == CrashPlace::kOverflow ? 0xC00000FDu : 0xC0000005u;
}

// args: pipe, place. Registers, then crashes there.
KESTREL_CHILD_MAIN(TriageCrashingClient) {
  static HandlerTestClient client;
  if (args.size() < 2) return 40;
  // "-" instead of a pipe: no handler, the system's own crash handling.
  if (args[0] != L"-") {
    if (!client.Register(args[0])) return 40;
    client.InstallCrashFilter();
  }
  const std::wstring& place = args[1];
  if (place == L"deep") {
    TriageDeepLevel1(g_null_target);
  } else if (place == L"other") {
    TriageOtherPlace(g_null_target);
  } else if (place == L"module") {
    HMODULE module = LoadLibraryW(kModuleName);
    if (!module) return 42;
    auto crash = reinterpret_cast<void (*)(volatile int*)>(
        reinterpret_cast<void*>(GetProcAddress(module, "TriageModuleCrash")));
    if (!crash) return 43;
    crash(g_null_target);
  } else if (place == L"leaf") {
    TriageLeafCaller(g_null_target);
  } else if (place == L"recursion") {
    // Must be set before the first call, or the recursion would run on until the stack overflows.
    g_fault_depth = kRecursionFaultDepth;
    return TriageRecurse(0);
  } else if (place == L"overflow") {
    // On a thread of its own, with room below the guard page for the exception's
    // dispatch and the crash filter.
    HANDLE thread = CreateThread(
        nullptr, 512 * 1024,
        [](void*) -> DWORD {
          // The guarantee applies to the calling thread, so it is set here, before the recursion
          // starts, and not by the creator. It comes out of the 512 KiB reserved for this stack.
          ULONG guarantee = 64 * 1024;
          if (!SetThreadStackGuarantee(&guarantee)) return 44;
          return static_cast<DWORD>(TriageRecurse(0));
        },
        nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return 45;
    // The crash is expected to end the process during this wait; 46 means that the thread ended
    // without doing so.
    WaitForSingleObject(thread, INFINITE);
    return 46;
  }
  // Reached when the place is unknown or a crash function returned. Like the other small codes
  // here, it differs from both exception codes, so CrashAt sees that no expected crash took place.
  return 41;
}

// With the executable loaded at 0x140000000, a function at 0x140001a2b gives 0x1a2b, which stays
// the same wherever the image is loaded.
uint64_t ExecutableOffset(const void* function) {
  return reinterpret_cast<uint64_t>(function) -
         reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
}

// The module works out the offsets from the load address passed to it. An empty result means that
// the DLL or its export was not found.
std::vector<uint64_t> ModuleFunctionOffsets() {
  HMODULE module = LoadLibraryW(kModuleName);
  if (!module) return {};
  auto offsets_of = reinterpret_cast<void (*)(uint64_t, uint64_t*)>(
      reinterpret_cast<void*>(GetProcAddress(module, "TriageModuleFunctionOffsets")));
  if (!offsets_of) return {};
  uint64_t offsets[3] = {};
  offsets_of(reinterpret_cast<uint64_t>(module), offsets);
  return {offsets[0], offsets[1], offsets[2]};
}

// Wine's ntdll exports this function, while the one in Windows does not.
bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Finds the new report by comparing UUIDs from before and after the crash, so `database` must be
// the one that the handler writes to. EXPECT_ macros do not leave the function, hence the explicit
// returns after them.
std::optional<ReportRecord> CrashAt(const PersistentHandler& handler, const std::wstring& database,
                                    CrashPlace place) {
  std::set<std::string> before;
  {
    // The inner scope closes this database object before the child starts; the reports are listed
    // afterwards through a newly opened one.
    std::unique_ptr<CrashReportDatabaseWin> db = CrashReportDatabaseWin::Open(database, true);
    EXPECT_TRUE(db);
    if (!db) return std::nullopt;
    std::vector<CrashReportDatabase::RecordWithState> all;
    EXPECT_EQ(db->ListAllReports(&all), DatabaseStatus::kOk);
    for (const auto& row : all) before.insert(row.record.uuid.ToString());
  }
  auto child = kestrel_test::SpawnChild("TriageCrashingClient",
                                        {handler.pipe_name(), CrashPlaceName(place)});
  EXPECT_TRUE(child);
  if (!child) return std::nullopt;
  const std::optional<uint32_t> code = child->WaitForExit(120000);
  EXPECT_EQ(code, std::optional<uint32_t>(CrashPlaceCode(place)));
  if (code != CrashPlaceCode(place)) return std::nullopt;
  std::unique_ptr<CrashReportDatabaseWin> db = CrashReportDatabaseWin::Open(database, false);
  EXPECT_TRUE(db);
  if (!db) return std::nullopt;
  std::vector<CrashReportDatabase::RecordWithState> all;
  EXPECT_EQ(db->ListAllReports(&all), DatabaseStatus::kOk);
  std::optional<ReportRecord> found;
  for (const auto& row : all) {
    // Reports left by earlier crashes in the same database are skipped. If several new ones
    // appear, the test is marked failed and the last one listed is returned.
    if (before.count(row.record.uuid.ToString())) continue;
    EXPECT_FALSE(found) << "more than one new report";
    found = row.record;
  }
  EXPECT_TRUE(found) << "no report of the crash";
  return found;
}

}  // namespace faultbay::test
