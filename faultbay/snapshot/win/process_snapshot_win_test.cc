// ProcessSnapshotWin against a real, suspended target process with known content.
#include "faultbay/snapshot/win/process_snapshot_win.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>

#include "faultbay/snapshot/capture_memory.h"
#include "faultbay/snapshot/cpu_context.h"
#include "faultbay/snapshot/exception_snapshot.h"
#include "faultbay/snapshot/memory_snapshot.h"
#include "faultbay/snapshot/module_snapshot.h"
#include "faultbay/snapshot/thread_snapshot.h"
#include "faultbay/snapshot/user_minidump_stream.h"
#include "faultbay/snapshot/win/capture_memory_delegate_win.h"
#include "faultbay/snapshot/win/cpu_context_win.h"
#include "faultbay/snapshot/win/test/test_target_win.h"
#include "faultbay/util/win/scoped_process_suspend_win.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

using faultbay::test::TestTarget;

// Gives null when no thread has the ID. The pointer belongs to the snapshot, so the snapshot has
// to outlive it.
const ThreadSnapshot* FindThread(const ProcessSnapshot& snapshot, uint64_t id) {
  for (const ThreadSnapshot* thread : snapshot.Threads()) {
    if (thread->ThreadID() == id) return thread;
  }
  return nullptr;
}

const ModuleSnapshot* FindModule(const ProcessSnapshot& snapshot, uint64_t base) {
  for (const ModuleSnapshot* module : snapshot.Modules()) {
    if (module->Address() == base) return module;
  }
  return nullptr;
}

// Matches address and size exactly: a larger range that merely contains the requested bytes does
// not count.
bool HasRange(const std::vector<const MemorySnapshot*>& memory, uint64_t address, size_t size) {
  return std::any_of(memory.begin(), memory.end(), [&](const MemorySnapshot* m) {
    return m->Address() == address && m->Size() == size;
  });
}

// Keeps its own copy of what Read hands over, so the bytes can be examined after Read returns. A
// second Read replaces the first result.
class BytesDelegate : public MemorySnapshot::Delegate {
 public:
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    bytes.assign(static_cast<const char*>(data), size);
    return true;
  }
  std::string bytes;
};

// Holds one target process and its suspension for the length of a test. Several snapshots can be
// taken of the same target, because it stays suspended between them.
class ProcessSnapshotWinTest : public testing::Test {
 protected:
  // Returns void because the fatal ASSERT macros can only be used in functions without a return
  // value.
  void StartTarget(const std::vector<std::wstring>& args = {}) {
    target_ = TestTarget::Start(args);
    ASSERT_TRUE(target_);
    suspend_ = std::make_unique<ScopedProcessSuspend>(target_->process());
    ASSERT_TRUE(suspend_->suspended());
  }
  uint64_t Get(const std::string& key) const { return target_->report().Get(key); }
  // A handoff of 0 asks for a snapshot without an exception. The target must already be suspended,
  // since kSuspended is passed without a check here.
  [[nodiscard]] bool Snapshot(ProcessSnapshotWin* snapshot, uint64_t handoff = 0) {
    return snapshot->Initialize(target_->process(), ProcessSuspensionState::kSuspended, handoff,
                                0);
  }
  // The memory a thread captured besides its TEB.
  std::vector<const MemorySnapshot*> IndirectMemory(const ThreadSnapshot* thread) {
    std::vector<const MemorySnapshot*> result;
    // Recognises the TEB by its start address alone, whatever its size. What is left is the memory
    // gathered around registers and stack pointers, which is what the budget tests count.
    for (const MemorySnapshot* memory : thread->ExtraMemory()) {
      if (memory->Address() != thread->ThreadSpecificDataAddress()) result.push_back(memory);
    }
    return result;
  }

  std::unique_ptr<TestTarget> target_;
  // Declared after target_, so it is destroyed first and the suspension ends while the target
  // object still exists.
  std::unique_ptr<ScopedProcessSuspend> suspend_;
};

TEST_F(ProcessSnapshotWinTest, WholeProcess) {
  // With --gather=2 the executable turns the indirect capture off; 1 turns it on and 0 leaves the
  // choice to the next module, as the later tests show.
  StartTarget({L"--gather=2"});
  ProcessSnapshotWin snapshot;
  ASSERT_TRUE(Snapshot(&snapshot));
  EXPECT_EQ(snapshot.Exception(), nullptr);
  EXPECT_EQ(snapshot.ProcessID(), target_->pid());
  EXPECT_EQ(snapshot.ParentProcessID(), GetCurrentProcessId());
  // Compares whole seconds, and the minus one lets a snapshot taken in the same second as the
  // process start pass.
  EXPECT_GT(snapshot.SnapshotTimeValue().seconds, snapshot.ProcessStartTime().seconds - 1);
  EXPECT_TRUE(snapshot.ReportID().IsZero());
  EXPECT_TRUE(snapshot.ClientID().IsZero());
  UUID id;
  id.InitializeWithNew();
  snapshot.SetReportID(id);
  EXPECT_EQ(snapshot.ReportID(), id);
  snapshot.SetProcessSimpleAnnotations({{"ptype", "renderer"}});
  EXPECT_EQ(snapshot.ProcessSimpleAnnotations().at("ptype"), "renderer");

  // Options: the executable (first module) decides handler_behavior and
  // gather_indirect_memory; forward_to_system_reporter is left to the module.
  const FaultbayInfoOptions& options = snapshot.GetFaultbayOptions();
  EXPECT_EQ(options.handler_behavior, TriState::kDisabled);
  EXPECT_EQ(options.forward_to_system_reporter, TriState::kEnabled);
  EXPECT_EQ(options.gather_indirect_memory, TriState::kDisabled);
  // The cap travels with the decision. The executable decided here, so a cap set by a later
  // module, such as the 7777 bytes in ModuleBudgetIsSharedAndBounded, must not show up.
  EXPECT_EQ(options.indirect_memory_cap, 0u);

  const SystemSnapshot* system = snapshot.System();
  EXPECT_EQ(system->GetCPUArchitecture(), kCPUArchitectureX86_64);
  // The x86 CPUID vendor string is twelve characters long, for example "GenuineIntel".
  EXPECT_EQ(system->CPUVendor().size(), 12u);
  EXPECT_GT(system->CPUCount(), 0);
  EXPECT_EQ(system->GetOperatingSystem(), SystemSnapshot::kOperatingSystemWindows);
  EXPECT_FALSE(system->OSVersionFull().empty());
  EXPECT_EQ(system->AddressMask(), 0u);

  // Threads, with their names, and nothing around registers without a budget.
  for (const char* key : {"main_thread_id", "worker0_id", "worker1_id", "spinner_id"}) {
    SCOPED_TRACE(key);
    const ThreadSnapshot* thread = FindThread(snapshot, Get(key));
    ASSERT_TRUE(thread);
    ASSERT_TRUE(thread->Stack());
    EXPECT_EQ(thread->Context()->architecture, kCPUArchitectureX86_64);
    EXPECT_TRUE(HasRange(thread->ExtraMemory(), thread->ThreadSpecificDataAddress(), 0x1788));
    EXPECT_TRUE(IndirectMemory(thread).empty());
  }
  EXPECT_EQ(FindThread(snapshot, Get("spinner_id"))->ThreadName(), "snapshot-spinner");
  EXPECT_EQ(FindThread(snapshot, Get("worker1_id"))->SuspendCount(), 2);
  const ThreadSnapshot* main_thread = FindThread(snapshot, Get("main_thread_id"));
  // The stack range must run from the limit, its low end, up to the base, its high end, because
  // Windows stacks grow downwards. It is thus the whole range between the two and does not start
  // at the stack pointer.
  EXPECT_EQ(main_thread->Stack()->Address(), Get("main_stack_limit"));
  EXPECT_EQ(main_thread->Stack()->Address() + main_thread->Stack()->Size(),
            Get("main_stack_base"));

  // The module and what its record contributes.
  const ModuleSnapshot* module = FindModule(snapshot, Get("module_base"));
  ASSERT_TRUE(module);
  EXPECT_NE(module->Name().find("snapshot_test_module.dll"), std::string::npos);
  EXPECT_EQ(module->Size(), Get("module_size"));
  EXPECT_EQ(module->Timestamp(), Get("module_timestamp"));
  uint16_t v[4];
  module->FileVersion(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 4), (std::vector<uint16_t>{1, 2, 3, 4}));
  module->SourceVersion(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 4), (std::vector<uint16_t>{5, 6, 7, 8}));
  EXPECT_EQ(module->GetModuleType(), ModuleSnapshot::kModuleTypeSharedLibrary);
  CodeViewGUID guid;
  uint32_t age;
  module->UUIDAndAge(&guid, &age);
  char guid_text[33];
  // Writes two lowercase digits per byte at offset 2 * i. The size of 3 leaves room for the NUL,
  // which the next byte overwrites; the last NUL lands at index 32, hence the 33 characters. Bytes
  // go in memory order, with no swapping of the GUID's integer fields.
  for (int i = 0; i < 16; ++i) snprintf(guid_text + 2 * i, 3, "%02x", guid[i]);
  EXPECT_EQ(guid_text, target_->report().GetString("module_guid"));
  EXPECT_EQ(age, Get("module_age"));
  EXPECT_EQ(module->DebugFileName(), target_->report().GetString("module_pdb"));
  EXPECT_TRUE(module->BuildID().empty());
  EXPECT_EQ(module->AnnotationsSimpleMap().at("channel"), "canary");
  EXPECT_EQ(module->AnnotationObjects().size(), 2u);
  EXPECT_EQ(module->ExtraMemoryRanges().size(), 2u);
  const std::vector<const UserMinidumpStream*> streams = module->CustomMinidumpStreams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->stream_type(), Get("module_stream_type"));
  BytesDelegate stream_bytes;
  ASSERT_TRUE(streams[0]->memory()->Read(&stream_bytes));
  EXPECT_EQ(stream_bytes.bytes.size(), Get("module_stream_size"));
  // The expected text is exactly 16 characters, so this compares the start of the stream, while
  // the line above covers its full length.
  EXPECT_EQ(stream_bytes.bytes.substr(0, 16), "user stream body");

  // The executable has no version resource.
  const ModuleSnapshot* exe = snapshot.Modules()[0];
  EXPECT_EQ(exe->Address(), Get("exe_base"));
  EXPECT_EQ(exe->GetModuleType(), ModuleSnapshot::kModuleTypeUnknown);
  // The array still holds 5, 6, 7, 8 from SourceVersion, so the zeros expected below prove that
  // FileVersion writes its outputs even without a version resource.
  exe->FileVersion(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 4), (std::vector<uint16_t>{0, 0, 0, 0}));

  // Process-wide memory: the PEB, the module's extra ranges (once each), no
  // duplicates.
  const std::vector<const MemorySnapshot*> extra = snapshot.ExtraMemory();
  EXPECT_TRUE(HasRange(extra, snapshot.process_reader()->GetProcessInfo().PebAddress(), 852));
  EXPECT_TRUE(HasRange(extra, Get("module_extra_static"), Get("module_extra_static_size")));
  EXPECT_TRUE(HasRange(extra, Get("module_extra_heap"), Get("module_extra_heap_size")));
  // The loader lock, the process parameters with their command line, and the
  // environment block up to its terminating empty string.
  const uint64_t peb = snapshot.process_reader()->GetProcessInfo().PebAddress();
  uint64_t loader_lock = 0, parameters = 0;
  // The offsets are those of the 64-bit PEB: the loader lock pointer at 0x110 and the process
  // parameters pointer at 0x20. Both are read from the target and then looked up among the
  // captured ranges.
  ASSERT_TRUE(snapshot.Memory()->Read(peb + 0x110, 8, &loader_lock));
  ASSERT_TRUE(snapshot.Memory()->Read(peb + 0x20, 8, &parameters));
  // 40 bytes is the size of a 64-bit critical section, so the lock structure itself is expected
  // and not just the pointer to it.
  EXPECT_TRUE(HasRange(extra, loader_lock, 40));
  EXPECT_TRUE(HasRange(extra, parameters, 1012));
  // Mirrors a 64-bit UNICODE_STRING: two 16-bit lengths in bytes, four bytes of padding, then the
  // pointer at offset 8. Without the padding field the layout would depend on the compiler's
  // alignment.
  struct {
    uint16_t length;
    uint16_t maximum_length;
    uint32_t padding;
    uint64_t buffer;
  } command_line;
  ASSERT_TRUE(snapshot.Memory()->Read(parameters + 0x70, sizeof(command_line), &command_line));
  // The expected size is maximum_length, not length, so whatever the buffer holds past the counted
  // characters, such as a terminator, is part of the range.
  EXPECT_TRUE(HasRange(extra, command_line.buffer, command_line.maximum_length));
  uint64_t environment = 0;
  ASSERT_TRUE(snapshot.Memory()->Read(parameters + 0x80, 8, &environment));
  // Searches by start address alone, because the size of the environment block is found by
  // scanning it and is not known here.
  auto environment_range = std::find_if(extra.begin(), extra.end(), [&](const MemorySnapshot* m) {
    return m->Address() == environment;
  });
  ASSERT_NE(environment_range, extra.end());
  BytesDelegate environment_bytes;
  ASSERT_TRUE((*environment_range)->Read(&environment_bytes));
  const std::string& block = environment_bytes.bytes;
  // Guards the subtraction below, which would wrap around for a block shorter than four bytes.
  ASSERT_GE(block.size(), 4u);
  // Four zero bytes are two UTF-16 NULs: one ends the last variable, the other is the empty string
  // that ends the block.
  EXPECT_EQ(block.substr(block.size() - 4), std::string(4, '\0'));
  // No earlier empty string (a double NUL at a character boundary).
  for (size_t i = 0; i + 4 < block.size(); i += 2) {
    ASSERT_NE(block.compare(i, 4, std::string(4, '\0')), 0) << i;
  }

  std::set<std::pair<uint64_t, size_t>> unique;
  for (const MemorySnapshot* memory : extra) {
    // Rejects a repeated pair of address and size. Ranges that overlap but differ in either value
    // are allowed.
    EXPECT_TRUE(unique.insert({memory->Address(), memory->Size()}).second);
  }
  EXPECT_GT(extra.size(), 10u);

  const auto map = snapshot.MemoryMap();
  ASSERT_FALSE(map.empty());
  for (size_t i = 1; i < map.size(); ++i) {
    // The map must have no gaps: a region starts exactly where the previous one ends, so address
    // space that is not in use has to appear as a region too.
    EXPECT_EQ(map[i]->base_address, map[i - 1]->base_address + map[i - 1]->region_size);
  }
  EXPECT_NE(snapshot.Memory(), nullptr);
}

TEST_F(ProcessSnapshotWinTest, HandlesAndUnloadedModules) {
  StartTarget();
  ProcessSnapshotWin snapshot;
  ASSERT_TRUE(Snapshot(&snapshot));
  const std::vector<HandleSnapshot> handles = snapshot.Handles();
  EXPECT_FALSE(handles.empty());
  EXPECT_TRUE(std::any_of(handles.begin(), handles.end(),
                          [](const HandleSnapshot& h) { return h.type_name == "Event"; }));
  const std::vector<UnloadedModuleSnapshot> unloaded = snapshot.UnloadedModules();
  auto it = std::find_if(unloaded.begin(), unloaded.end(), [](const UnloadedModuleSnapshot& m) {
    return m.Name() == "snapshot_test_unload.dll";
  });
  ASSERT_NE(it, unloaded.end());
  EXPECT_EQ(it->Address(), Get("unload_base"));
  EXPECT_EQ(it->Size(), Get("unload_size"));
  EXPECT_EQ(it->Timestamp(), Get("unload_timestamp"));
}

// One suspended target serves all the handoffs, each with a fresh snapshot. The indirect capture
// is off, so the exception must come without extra memory.
TEST_F(ProcessSnapshotWinTest, Exceptions) {
  StartTarget({L"--gather=2"});
  {
    kestrel_test::LogCapture log;
    ProcessSnapshotWin snapshot;
    ASSERT_TRUE(Snapshot(&snapshot, Get("handoff_plain")));
    const ExceptionSnapshot* exception = snapshot.Exception();
    ASSERT_TRUE(exception);
    EXPECT_EQ(exception->ThreadID(), Get("main_thread_id"));
    EXPECT_EQ(exception->Exception(), 0xC0000005u);
    EXPECT_EQ(exception->ExceptionInfo(), 0u);
    EXPECT_EQ(exception->ExceptionAddress(), Get("handoff_plain_address"));
    // For an access violation the first parameter 1 means a write and the second is the address
    // that was being accessed.
    EXPECT_EQ(exception->Codes(), (std::vector<uint64_t>{1, 0xDEAD0000}));
    EXPECT_EQ(exception->Context()->x86_64->rip, Get("handoff_plain_rip"));
    EXPECT_EQ(exception->Context()->x86_64->rsp, Get("handoff_plain_rsp"));
    // A chained record costs a single log message and does not fail the snapshot.
    EXPECT_EQ(log.Count("dropping chained ExceptionRecord"), 1);
    // Without a budget, nothing around the exception's registers either.
    EXPECT_TRUE(exception->ExtraMemory().empty());
    // The other threads keep their counts.
    EXPECT_EQ(FindThread(snapshot, Get("worker0_id"))->SuspendCount(), 1);
    EXPECT_EQ(FindThread(snapshot, Get("spinner_id"))->SuspendCount(), 1);
  }
  {
    // Raised by the main thread on behalf of the spinner.
    ProcessSnapshotWin snapshot;
    ASSERT_TRUE(Snapshot(&snapshot, Get("handoff_blamed")));
    const ExceptionSnapshot* exception = snapshot.Exception();
    ASSERT_TRUE(exception);
    EXPECT_EQ(exception->ThreadID(), Get("spinner_id"));
    EXPECT_EQ(exception->Exception(), 0xC0000409u);
    EXPECT_EQ(exception->ExceptionInfo(), static_cast<uint32_t>(EXCEPTION_NONCONTINUABLE));
    // The blamed thread was stopped somewhere in its loop, so its address can only be bounded: at
    // or after spin_begin and before spin_end.
    EXPECT_GE(exception->ExceptionAddress(), Get("spin_begin"));
    EXPECT_LT(exception->ExceptionAddress(), Get("spin_end"));
    // RAX holds the spinner's own heap pointer, which shows that the context is the blamed
    // thread's and not that of the thread that raised the exception.
    EXPECT_EQ(exception->Context()->x86_64->rax, Get("heap_a"));
    EXPECT_TRUE(exception->Codes().empty());
    // The client's own suspension of its other threads is taken out.
    EXPECT_EQ(FindThread(snapshot, Get("worker0_id"))->SuspendCount(), 0);
    // One less than the 2 seen in WholeProcess: a single suspension is taken out, and the one that
    // remains is worker1's own.
    EXPECT_EQ(FindThread(snapshot, Get("worker1_id"))->SuspendCount(), 1);
    EXPECT_EQ(FindThread(snapshot, Get("spinner_id"))->SuspendCount(), 0);
    EXPECT_EQ(FindThread(snapshot, Get("main_thread_id"))->SuspendCount(), 0);
  }
  {
    // The same code without a blamed thread is reported as it stands.
    ProcessSnapshotWin snapshot;
    ASSERT_TRUE(Snapshot(&snapshot, Get("handoff_blamed_zero")));
    const ExceptionSnapshot* exception = snapshot.Exception();
    ASSERT_TRUE(exception);
    EXPECT_EQ(exception->ThreadID(), Get("main_thread_id"));
    EXPECT_EQ(exception->Exception(), 0xCCA11EDu);
    EXPECT_EQ(exception->Codes(), (std::vector<uint64_t>{0, 0x1234}));
    EXPECT_EQ(exception->Context()->x86_64->rip, Get("handoff_blamed_zero_rip"));
    // Also 1 instead of 2, so the client's suspension is taken out even when no thread is blamed.
    EXPECT_EQ(FindThread(snapshot, Get("worker1_id"))->SuspendCount(), 1);
  }

  // Each case must fail Initialize and log its own cause once. Address 0x10 lies in the low 64 KB
  // that Windows keeps unmapped, so the read fails. The heap range can be read, but its bytes give
  // the thread ID 1515870810 (0x5A5A5A5A), which no thread has.
  struct Failure {
    const char* name;
    uint64_t handoff;
    std::string message;
  } failures[] = {
      {"blamed thread missing", Get("handoff_blamed_missing"),
       "thread " + std::to_string(0xFFFFFFF0u) + " not found"},
      {"unreadable handoff", 0x10, "ReadMemory ExceptionInformation failed"},
      {"handoff of an unknown thread", Get("module_extra_heap"),
       "thread ID 1515870810 not found in process"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    kestrel_test::LogCapture log;
    ProcessSnapshotWin snapshot;
    EXPECT_FALSE(Snapshot(&snapshot, failure.handoff));
    EXPECT_EQ(log.Count(failure.message), 1) << log.Text();
  }
}

// Enabling the capture and paying for it are separate: the option reads kEnabled, yet a cap of 0
// leaves both the exception and the threads without a single window.
TEST_F(ProcessSnapshotWinTest, ZeroBudgetCapturesNothing) {
  StartTarget({L"--gather=1", L"--cap=0"});
  ProcessSnapshotWin snapshot;
  ASSERT_TRUE(Snapshot(&snapshot, Get("handoff_plain")));
  EXPECT_EQ(snapshot.GetFaultbayOptions().gather_indirect_memory, TriState::kEnabled);
  EXPECT_TRUE(snapshot.Exception()->ExtraMemory().empty());
  for (const ThreadSnapshot* thread : snapshot.Threads()) EXPECT_TRUE(IndirectMemory(thread).empty());
}

TEST_F(ProcessSnapshotWinTest, LargeBudgetCapturesAroundRegistersAndStackPointers) {
  StartTarget({L"--gather=1", L"--cap=10000000"});
  ProcessSnapshotWin snapshot;
  ASSERT_TRUE(Snapshot(&snapshot));
  const ThreadSnapshot* spinner = FindThread(snapshot, Get("spinner_id"));
  ASSERT_TRUE(spinner);
  const std::vector<const MemorySnapshot*> memory = IndirectMemory(spinner);
  for (const char* key : {"heap_a", "heap_b", "heap_c", "heap_d"}) {
    SCOPED_TRACE(key);
    // A window starts 128 bytes before the value and is 512 bytes long, so it reaches 384 bytes
    // past it.
    EXPECT_TRUE(HasRange(memory, Get(key) - 128, 512));
  }
  // The code around the instruction pointer is there too.
  const uint64_t rip = spinner->Context()->x86_64->rip;
  // Accepts whatever range contains the instruction pointer, without fixing where that range
  // starts.
  EXPECT_TRUE(std::any_of(memory.begin(), memory.end(), [&](const MemorySnapshot* m) {
    return m->Address() <= rip && rip < m->Address() + m->Size();
  }));
  // Nothing for the values that cannot be addresses, and nothing inside the
  // thread's own stack (rsi points there).
  const MemorySnapshot* stack = spinner->Stack();
  ASSERT_TRUE(stack);
  for (const MemorySnapshot* m : memory) {
    // 0xFFF0 - 128 is where a window would start if the value 0xFFF0 were taken for a pointer.
    EXPECT_NE(m->Address(), 0xFFF0u - 128);
    // True only for a window wholly within the stack; one that straddles either end is accepted.
    const bool inside_stack = m->Address() >= stack->Address() &&
                              m->Address() + m->Size() <= stack->Address() + stack->Size();
    EXPECT_FALSE(inside_stack) << std::hex << m->Address();
  }
}

TEST_F(ProcessSnapshotWinTest, ModuleBudgetIsSharedAndBounded) {
  // The executable leaves the choice to the module, which enables the capture with a
  // cap of 7777 bytes.
  StartTarget({L"--gather=0"});
  ProcessSnapshotWin snapshot;
  ASSERT_TRUE(Snapshot(&snapshot, Get("handoff_plain")));
  EXPECT_EQ(snapshot.GetFaultbayOptions().gather_indirect_memory, TriState::kEnabled);
  EXPECT_EQ(snapshot.GetFaultbayOptions().indirect_memory_cap, 7777u);
  // Adds up the exception's windows and those of all threads, since they draw on one budget and
  // not on one each.
  size_t total = 0;
  for (const MemorySnapshot* m : snapshot.Exception()->ExtraMemory()) total += m->Size();
  for (const ThreadSnapshot* thread : snapshot.Threads()) {
    for (const MemorySnapshot* m : IndirectMemory(thread)) total += m->Size();
  }
  EXPECT_GT(total, 0u);
  // The last range may overshoot by at most one window.
  EXPECT_LE(total, 7777u + 511u);
  // The exception is served first.
  EXPECT_FALSE(snapshot.Exception()->ExtraMemory().empty());
}

// The capture rules on the spinner's real registers, through the real delegate: with
// a budget of 1000 and three heap pointers in RAX, RBX and RCX, the first window
// leaves 488 bytes, the second takes them (and overshoots), the third finds none.
TEST_F(ProcessSnapshotWinTest, BudgetOfThousandCapturesTwoWindows) {
  StartTarget();
  // Uses a reader directly instead of a snapshot, so that the budget comes from the test cases and
  // not from the modules' options.
  ProcessReader reader;
  ASSERT_TRUE(reader.Initialize(target_->process(), ProcessSuspensionState::kSuspended));
  const ProcessReader::Thread* spinner = nullptr;
  for (const ProcessReader::Thread& thread : reader.Threads()) {
    // Points into the reader's thread list, so the reader has to outlive the delegates built
    // below.
    if (thread.id == Get("spinner_id")) spinner = &thread;
  }
  ASSERT_TRUE(spinner);
  CPUContextX86_64 registers;
  InitializeX64Context(*spinner->native_context(), &registers);
  // Leave the instruction pointer out, so that only the three heap pointers compete.
  registers.rip = 0;
  CPUContext context;
  context.architecture = kCPUArchitectureX86_64;
  // The context refers to the local registers without copying them, so later changes to them would
  // be seen by the capture.
  context.x86_64 = &registers;

  // The remaining budget stops at 0 and does not wrap: 1000 - 512 leaves 488, and the second
  // window brings that to 0. With 2000, three windows use 1536 and leave 464. A null budget
  // pointer captures nothing, just like a budget of 0.
  struct Case {
    const char* name;
    bool has_budget;
    uint32_t budget;
    size_t expected_ranges;
    uint32_t expected_remaining;
  } cases[] = {
      {"no budget", false, 0, 0, 0},
      {"budget of 0", true, 0, 0, 0},
      {"budget of 1000", true, 1000, 2, 0},
      {"budget of 2000", true, 2000, 3, 2000 - 3 * 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<MemorySnapshotGeneric>> captured;
    // A copy, because the delegate charges the budget through the pointer; what is left is checked
    // after the capture.
    uint32_t budget = c.budget;
    CaptureMemoryDelegateWin delegate(&reader, *spinner, &captured,
                                      c.has_budget ? &budget : nullptr);
    CaptureMemory::CaptureAroundRegisters(context, &delegate);
    ASSERT_EQ(captured.size(), c.expected_ranges);
    EXPECT_EQ(budget, c.expected_remaining);
    const char* keys[] = {"heap_a", "heap_b", "heap_c"};
    for (size_t i = 0; i < captured.size(); ++i) {
      // The order matters: windows come in the order RAX, RBX, RCX, so a short budget leaves out
      // the later registers.
      EXPECT_EQ(captured[i]->Address(), Get(keys[i]) - 128);
      EXPECT_EQ(captured[i]->Size(), 512u);
    }
  }
}

TEST_F(ProcessSnapshotWinTest, FiftyThreadsWithoutLeakingHandles) {
  // Starts the target without StartTarget, which would keep it suspended for the whole test; here
  // each round suspends and resumes it by itself.
  target_ = TestTarget::Start({L"--threads=50"});
  ASSERT_TRUE(target_);
  // The suspension is declared before the snapshot, so the snapshot is destroyed first, while the
  // target is still suspended.
  auto round = [&]() {
    ScopedProcessSuspend suspend(target_->process());
    ProcessSnapshotWin snapshot;
    EXPECT_TRUE(Snapshot(&snapshot, Get("handoff_plain")));
    // 54 is the 50 extra threads plus the main thread, two workers and the spinner. It is a lower
    // bound, as the system may add threads of its own.
    EXPECT_GE(snapshot.Threads().size(), 54u);
    for (unsigned i = 0; i < 50; ++i) {
      EXPECT_TRUE(FindThread(snapshot, Get("extra_thread_" + std::to_string(i)))) << i;
    }
    EXPECT_FALSE(snapshot.Handles().empty());
  };
  round();  // first use sets up the run-time lookups
  DWORD before = 0;
  // Counts the handles of the test process, not the target's, because that is where a snapshot
  // opens its handles.
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  for (int i = 0; i < 3; ++i) round();
  DWORD after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  // Must match exactly. One handle leaked per extra thread would add 150 over the three rounds.
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace faultbay
