// Crash clients for the triage tests: a child of the test executable that registers
// with a crash handler and crashes at a chosen place, and the parent's side that runs
// one and finds the report the handler stored.
//
//   faultbay::test::PersistentHandler handler(database);
//   std::optional<ReportRecord> report =
//       faultbay::test::CrashAt(handler, database, faultbay::test::CrashPlace::kDeep);
//
// Places: kDeep, four calls deep in the executable (TriageDeepLevel3 faults, called by
// Level2, Level1 and the child's main); kOther, a fault one call deep in another
// function; kModule, two calls deep inside triage_test_module.dll; kLeaf, a function
// without unwind data that touches no stack (TriageLeafCrash, called by
// TriageLeafCaller); kOverflow, unbounded recursion (TriageRecurse) until the stack
// overflows, on a thread of its own; kRecursion, the same recursion faulting at depth
// kRecursionFaultDepth.
#ifndef FAULTBAY_TRIAGE_TEST_TRIAGE_CRASH_CLIENT_WIN_H_
#define FAULTBAY_TRIAGE_TEST_TRIAGE_CRASH_CLIENT_WIN_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "faultbay/client/crash_report_database.h"
#include "faultbay/handler/test/persistent_handler_win.h"

extern "C" {
void TriageDeepLevel1(volatile int* target);
void TriageDeepLevel2(volatile int* target);
void TriageDeepLevel3(volatile int* target);
void TriageOtherPlace(volatile int* target);
void TriageLeafCaller(volatile int* target);
void TriageLeafCrash(volatile int* target);
int TriageRecurse(int depth);
}

namespace faultbay::test {

enum class CrashPlace { kDeep, kOther, kModule, kLeaf, kOverflow, kRecursion };
constexpr int kRecursionFaultDepth = 300;
const wchar_t* CrashPlaceName(CrashPlace place);

// The exception code the client ends with at `place`.
uint32_t CrashPlaceCode(CrashPlace place);

// Wine's ntdll is there (it exports wine_get_version).
bool RunningUnderWine();

// Starts a client that crashes at `place`, waits for it to end with the place's code,
// and returns the one report that appeared in `database` meanwhile (nullopt, with
// gtest failures, otherwise).
std::optional<ReportRecord> CrashAt(const PersistentHandler& handler, const std::wstring& database,
                                    CrashPlace place);

// The offset of `function` in this executable (or of a function of the test module,
// by its export, with `in_module`).
uint64_t ExecutableOffset(const void* function);
// Offsets of TriageModuleInner, TriageModuleMiddle and TriageModuleCrash in
// triage_test_module.dll (loaded here for the purpose); empty when it can't be loaded.
std::vector<uint64_t> ModuleFunctionOffsets();

}  // namespace faultbay::test

#endif  // FAULTBAY_TRIAGE_TEST_TRIAGE_CRASH_CLIENT_WIN_H_
