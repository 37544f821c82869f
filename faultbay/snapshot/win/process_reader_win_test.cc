// ProcessReader against a real target process with known threads.
#include "faultbay/snapshot/win/process_reader_win.h"

#include <gtest/gtest.h>

#include "base/strings/utf_convert.h"
#include "faultbay/snapshot/cpu_context.h"
#include "faultbay/snapshot/win/test/test_target_win.h"
#include "faultbay/snapshot/win/thread_snapshot_win.h"
#include "faultbay/util/win/nt_internals_win.h"
#include "faultbay/util/win/scoped_process_suspend_win.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

using faultbay::test::TestTarget;

// Returns a pointer into the given vector, or null if the id is missing. The vector must outlive
// the result, so the tests keep the list, or the reader that caches it, alive while they use it.
const ProcessReader::Thread* FindThread(const std::vector<ProcessReader::Thread>& threads,
                                        uint64_t id) {
  for (const ProcessReader::Thread& thread : threads) {
    if (thread.id == id) return &thread;
  }
  return nullptr;
}

TEST(ProcessReaderTest, ThreadsOfSuspendedTarget) {
  auto target = TestTarget::Start();
  ASSERT_TRUE(target);
  const auto& report = target->report();
  // Adds one suspension to the target's threads, which the reader must take off again under
  // kSuspended. Declared after target, it is destroyed before it.
  ScopedProcessSuspend suspend(target->process());
  ASSERT_TRUE(suspend.suspended());
  ProcessReader reader;
  ASSERT_TRUE(reader.Initialize(target->process(), ProcessSuspensionState::kSuspended));
  EXPECT_TRUE(reader.Is64Bit());
  EXPECT_FALSE(reader.IsCrossBitness());
  const std::vector<ProcessReader::Thread>& threads = reader.Threads();

  // The expected counts are the target's own, without the suspension made by this test: worker 1
  // really stands at 3 while it is read, counting both. Its name holds non-ASCII characters to
  // check the UTF-8 conversion, and the literal is split because a hex escape would otherwise
  // swallow the following "de".
  struct Case {
    const char* key;
    const char* name;
    uint32_t suspend_count;
  } cases[] = {
      {"main_thread_id", "", 0},
      {"worker0_id", "snapshot-worker-0", 1},
      {"worker1_id", "F\xC3\xA4" "den-\xC3\xBC", 2},
      {"spinner_id", "snapshot-spinner", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const ProcessReader::Thread* thread = FindThread(threads, report.Get(c.key));
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->name, c.name);
    EXPECT_EQ(thread->suspend_count, c.suspend_count);
    EXPECT_EQ(thread->priority_class, 0x20u);
    EXPECT_EQ(thread->teb_size, 0x1788u);
    EXPECT_NE(thread->teb_address, 0u);
    EXPECT_GT(thread->stack_region_size, 0u);
    ASSERT_TRUE(thread->native_context());
    // The exact size shows that the plain CONTEXT path was taken; an extended-state record would
    // be longer.
    EXPECT_EQ(thread->context.size(), sizeof(CONTEXT));
    const CONTEXT& context = *thread->native_context();
    // The stack range is half open: its lowest address may equal Rsp, its upper end may not.
    EXPECT_GE(context.Rsp, thread->stack_region_address);
    EXPECT_LT(context.Rsp, thread->stack_region_address + thread->stack_region_size);
  }

  const ProcessReader::Thread* main_thread = FindThread(threads, report.Get("main_thread_id"));
  ASSERT_TRUE(main_thread);
  EXPECT_EQ(main_thread->teb_address, report.Get("main_teb"));
  EXPECT_EQ(main_thread->stack_region_address, report.Get("main_stack_limit"));
  EXPECT_EQ(main_thread->stack_region_address + main_thread->stack_region_size,
            report.Get("main_stack_base"));

  // The spinner stands in its loop with the registers it was given.
  const ProcessReader::Thread* spinner = FindThread(threads, report.Get("spinner_id"));
  ASSERT_TRUE(spinner);
  const CONTEXT& c = *spinner->native_context();
  // The thread was stopped at an arbitrary instruction of its loop, so only the range of Rip can
  // be tested. The stack pointer and the registers below are compared exactly.
  EXPECT_GE(c.Rip, report.Get("spin_begin"));
  EXPECT_LT(c.Rip, report.Get("spin_end"));
  EXPECT_EQ(c.Rsp, report.Get("spinner_rsp"));
  // The position in this array is the number in the target's spin_register_ keys, from 0 for Rax
  // to 13 for R15, so the order must match the target's. Rsp and Rsi are left out and compared
  // separately.
  const DWORD64 registers[] = {c.Rax, c.Rbx, c.Rcx, c.Rdx, c.Rdi, c.Rbp, c.R8, c.R9,
                               c.R10, c.R11, c.R12, c.R13, c.R14, c.R15};
  for (size_t i = 0; i < std::size(registers); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(registers[i], report.Get("spin_register_" + std::to_string(i)));
  }
  EXPECT_EQ(c.Rsi, c.Rsp + 192);
  // Masked, since the record may carry further flag bits besides the ones requested.
  EXPECT_EQ(c.ContextFlags & 0x10001F, 0x10001Fu);
}

// The extended-state path is taken only where the system enables the user shadow
// stack (XSAVE feature 11), which Wine 8 does not (it reports 0x7). The seam makes the
// reader take it anyway: the context is then read through InitializeContext2 with
// CONTEXT_XSTATE, and must carry the same registers.
TEST(ProcessReaderTest, ExtendedStateContexts) {
  auto target = TestTarget::Start();
  ASSERT_TRUE(target);
  ScopedProcessSuspend suspend(target->process());
  // PrepareContext asks for the enabled features whenever it prepares a thread, so the override
  // has to be in place before Threads() is called.
  SetEnabledXStateFeaturesForTesting(true, EnabledXStateFeatures() | kXStateMaskCetU);
  ProcessReader reader;
  ASSERT_TRUE(reader.Initialize(target->process(), ProcessSuspensionState::kSuspended));
  // A copy, not a reference; spinner below points into this copy rather than into the reader's own
  // list.
  const std::vector<ProcessReader::Thread> threads = reader.Threads();
  const ProcessReader::Thread* spinner = FindThread(threads, target->report().Get("spinner_id"));
  ThreadSnapshotWin snapshot;
  // The result is kept rather than asserted here, and the && keeps a null spinner from being
  // dereferenced.
  const bool snapshot_ok = spinner && snapshot.Initialize(&reader, *spinner, nullptr);
  // The override is taken back before the checks on the results, because a failing ASSERT_TRUE
  // leaves the test at once and would skip this line, affecting later tests.
  SetEnabledXStateFeaturesForTesting(false, 0);
  ASSERT_TRUE(spinner);
  ASSERT_TRUE(spinner->native_context());
  EXPECT_GT(spinner->context.size(), sizeof(CONTEXT));
  // These are the bits of CONTEXT_XSTATE, which the plain flags 0x10001F do not include in full:
  // 0x40 is missing there.
  EXPECT_EQ(spinner->native_context()->ContextFlags & 0x100040, 0x100040u);
  EXPECT_EQ(spinner->native_context()->Rax, target->report().Get("spin_register_0"));
  EXPECT_EQ(spinner->native_context()->Rsp, target->report().Get("spinner_rsp"));
  ASSERT_TRUE(snapshot_ok);
  EXPECT_EQ(snapshot.Context()->x86_64->rbx, target->report().Get("spin_register_1"));
  // Without a shadow stack in the record, no CET state is claimed.
  EXPECT_EQ(snapshot.Context()->x86_64->xstate.enabled_features & kXStateMaskCetU, 0u);
}

// Nobody holds the process here, so the count from SuspendThread is reported unchanged. The
// numbers equal those of the suspended test, which shows that both modes lead to the target's own
// counts.
TEST(ProcessReaderTest, RunningTargetKeepsItsOwnSuspendCounts) {
  auto target = TestTarget::Start();
  ASSERT_TRUE(target);
  ProcessReader reader;
  ASSERT_TRUE(reader.Initialize(target->process(), ProcessSuspensionState::kRunning));
  const auto& threads = reader.Threads();
  const ProcessReader::Thread* worker1 =
      FindThread(threads, target->report().Get("worker1_id"));
  ASSERT_TRUE(worker1);
  EXPECT_EQ(worker1->suspend_count, 2u);
  const ProcessReader::Thread* spinner =
      FindThread(threads, target->report().Get("spinner_id"));
  ASSERT_TRUE(spinner);
  EXPECT_EQ(spinner->suspend_count, 1u);
  const ProcessReader::Thread* main_thread =
      FindThread(threads, target->report().Get("main_thread_id"));
  ASSERT_TRUE(main_thread);
  EXPECT_EQ(main_thread->suspend_count, 0u);

  // A reader that believes the process held warns about threads that are not.
  kestrel_test::LogCapture log;
  ProcessReader wrong;
  ASSERT_TRUE(wrong.Initialize(target->process(), ProcessSuspensionState::kSuspended));
  const auto& wrong_threads = wrong.Threads();
  const ProcessReader::Thread* wrong_main =
      FindThread(wrong_threads, target->report().Get("main_thread_id"));
  ASSERT_TRUE(wrong_main);
  // The main thread's previous count is 0, so there is nothing to take off: the reader warns and
  // reports 0 instead of wrapping around.
  EXPECT_EQ(wrong_main->suspend_count, 0u);
  // At least one warning, not exactly one, since other threads of the target may be running too.
  EXPECT_GE(log.Count("should be suspended, but previous_suspend_count is 0"), 1);
}

TEST(ProcessReaderTest, ModulesInLoadOrder) {
  auto target = TestTarget::Start();
  ASSERT_TRUE(target);
  ProcessReader reader;
  ASSERT_TRUE(reader.Initialize(target->process(), ProcessSuspensionState::kRunning));
  const auto& modules = reader.Modules();
  ASSERT_GE(modules.size(), 3u);
  // The executable comes first in load order, so its index is fixed. The test module's position is
  // not, which is why the loop below looks for its base address.
  EXPECT_EQ(modules[0].dll_base, target->report().Get("exe_base"));
  EXPECT_EQ(modules[0].size, target->report().Get("exe_size"));
  EXPECT_NE(modules[0].name.find(L"snapshot_test_target.exe"), std::wstring::npos);
  bool found = false;
  for (const ProcessInfo::Module& module : modules) {
    if (module.dll_base != target->report().Get("module_base")) continue;
    found = true;
    EXPECT_EQ(module.size, target->report().Get("module_size"));
    EXPECT_EQ(module.timestamp, target->report().Get("module_timestamp"));
    EXPECT_NE(module.name.find(L"snapshot_test_module.dll"), std::wstring::npos);
  }
  EXPECT_TRUE(found);
}

TEST(ProcessReaderTest, ReadsItsOwnProcess) {
  HANDLE self = nullptr;
  // GetCurrentProcess returns a pseudo handle; duplicating it gives a real one, which ScopedHandle
  // can own and close.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                              &self, 0, FALSE, DUPLICATE_SAME_ACCESS));
  base::win::ScopedHandle owned(self);
  ProcessReader reader;
  ASSERT_TRUE(reader.Initialize(owned.get(), ProcessSuspensionState::kRunning));
  // The calling thread takes the branch that captures its context directly, as it cannot suspend
  // itself and go on. Its suspend count is therefore 0.
  const ProcessReader::Thread* me = FindThread(reader.Threads(), GetCurrentThreadId());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->suspend_count, 0u);
  ASSERT_TRUE(me->native_context());
  EXPECT_NE(me->native_context()->Rip, 0u);
  NT_TIB* tib = reinterpret_cast<NT_TIB*>(NtCurrentTeb());
  EXPECT_EQ(me->teb_address, reinterpret_cast<uintptr_t>(tib));
  EXPECT_EQ(me->stack_region_address, reinterpret_cast<uintptr_t>(tib->StackLimit));
}

TEST(ProcessReaderTest, ExitedProcessHasNoThreads) {
  auto target = TestTarget::Start();
  ASSERT_TRUE(target);
  ProcessReader reader;
  ASSERT_TRUE(reader.Initialize(target->process(), ProcessSuspensionState::kRunning));
  // The process ends after Initialize but before the first call of Threads(). Since threads are
  // enumerated on demand, the query sees the system without it.
  ASSERT_TRUE(TerminateProcess(target->process(), 3));
  // TerminateProcess may return before the process is gone, so the test waits up to 10 seconds for
  // the exit.
  ASSERT_EQ(WaitForSingleObject(target->process(), 10000), WAIT_OBJECT_0);
  kestrel_test::LogCapture log;
  EXPECT_TRUE(reader.Threads().empty());
  EXPECT_EQ(log.Count("process " + std::to_string(target->pid()) + " not found"), 1);
}

TEST(ProcessReaderTest, TimesAndSuspendCountAdjustment) {
  auto target = TestTarget::Start();
  ASSERT_TRUE(target);
  ScopedProcessSuspend suspend(target->process());
  ProcessReader reader;
  ASSERT_TRUE(reader.Initialize(target->process(), ProcessSuspensionState::kSuspended));
  SnapshotTime start;
  ASSERT_TRUE(reader.StartTime(&start));
  FILETIME now_filetime;
  GetSystemTimeAsFileTime(&now_filetime);
  // FILETIME counts 10000000 ticks per second, so this is the current Unix time in whole seconds,
  // the fraction cut off like that of start.seconds.
  const int64_t now = static_cast<int64_t>(
      ((uint64_t{now_filetime.dwHighDateTime} << 32 | now_filetime.dwLowDateTime) / 10000000) -
      11644473600ULL);
  EXPECT_LE(start.seconds, now);
  EXPECT_GT(start.seconds, now - 120);
  EXPECT_GE(start.microseconds, 0);
  EXPECT_LT(start.microseconds, 1000000);
  SnapshotTime user, system;
  ASSERT_TRUE(reader.CPUTimes(&user, &system));
  EXPECT_GE(user.seconds, 0);

  const uint64_t main_id = target->report().Get("main_thread_id");
  // Called before anything has asked for the threads, so this also checks that the adjustment
  // enumerates them itself.
  reader.AdjustSuspendCounts(main_id);
  // The target's own count of 2 becomes 1, and worker 0 goes from 1 to 0.
  EXPECT_EQ(FindThread(reader.Threads(), target->report().Get("worker1_id"))->suspend_count, 1u);
  EXPECT_EQ(FindThread(reader.Threads(), target->report().Get("worker0_id"))->suspend_count, 0u);
  EXPECT_EQ(FindThread(reader.Threads(), main_id)->suspend_count, 0u);
}

}  // namespace
}  // namespace faultbay
