// The thread list, thread names and exception streams.
#include "faultbay/minidump/minidump_thread_writer.h"

#include <string>

#include "faultbay/minidump_format/minidump_context.h"
#include "faultbay/minidump/minidump_file_writer.h"
#include "faultbay/minidump/test/minidump_file_view.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"

namespace faultbay {
namespace {

using test::MinidumpFileView;
using test::TestProcessSnapshot;

// Builds complete minidumps from fake process snapshots and checks the thread list, thread name
// and exception streams in the result. The helper runs the full path from snapshot to in-memory
// file, so the tests also cover how the streams are put together and whether their file positions
// lead to the right bytes. Each test sets up threads, writes once, finds a stream by its number
// and follows the positions stored in its records.
MinidumpFileView Write(TestProcessSnapshot* process) {
  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(process);
  StringFile file;
  EXPECT_TRUE(writer.WriteEverything(&file));
  return MinidumpFileView(file.string());
}

TEST(MinidumpThreadListWriterTest, ThreadRecords) {
  TestProcessSnapshot process;
  auto* first = process.AddThread(0x100);
  first->suspend_count = 2;
  first->priority_class = 0x20;
  first->priority = -2;
  first->teb = 0x7ffde000;
  // Fills 0x3000 bytes with one letter, so that the block can be recognized when it is read back
  // through the descriptor.
  first->SetStack(0x20000, 0x3000, 'a');
  first->cpu_context()->x86_64()->rip = 0xAAAA;
  auto* second = process.AddThread(0x200);
  // Differs from the first thread's value, so that swapped contexts would show up below.
  second->cpu_context()->x86_64()->rip = 0xBBBB;
  // A thread whose stack could not be read has no stack descriptor.
  MinidumpFileView view = Write(&process);

  auto location = view.StreamLocation(3);
  ASSERT_TRUE(location);
  // A 4-byte count and two 48-byte records, 100 bytes in all.
  EXPECT_EQ(location->DataSize, 4u + 2 * 48u);
  // Skips the count to reach the array, and asks for both records at once.
  const auto* threads = view.At<MinidumpThread>(location->Rva + 4, 2);
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads[0].ThreadId, 0x100u);
  EXPECT_EQ(threads[0].SuspendCount, 2u);
  EXPECT_EQ(threads[0].PriorityClass, 0x20u);
  // The field is unsigned, so the negative priority is compared by its bit pattern, 0xFFFFFFFE.
  EXPECT_EQ(threads[0].Priority, static_cast<uint32_t>(-2));
  EXPECT_EQ(threads[0].Teb, 0x7ffde000u);
  EXPECT_EQ(threads[0].Stack.StartOfMemoryRange, 0x20000u);
  EXPECT_EQ(threads[0].Stack.Memory.DataSize, 0x3000u);
  // Follows the descriptor to the stored bytes, which proves the position and not just the size.
  EXPECT_EQ(view.BytesAt(threads[0].Stack.Memory), std::string(0x3000, 'a'));
  EXPECT_EQ(threads[1].Stack.StartOfMemoryRange, 0u);
  EXPECT_EQ(threads[1].Stack.Memory.DataSize, 0u);
  EXPECT_EQ(threads[1].Stack.Memory.Rva, 0u);

  const uint64_t kRips[] = {0xAAAA, 0xBBBB};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(threads[i].ThreadContext.DataSize, sizeof(MinidumpContextAMD64));
    // The context has to start on a 16-byte boundary of the file.
    EXPECT_EQ(threads[i].ThreadContext.Rva % 16, 0u);
    const auto* context = view.At<MinidumpContextAMD64>(threads[i].ThreadContext.Rva);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->rip, kRips[i]);
  }

  // No thread has a name: no thread name stream.
  EXPECT_FALSE(view.StreamLocation(24));
}

TEST(MinidumpThreadListWriterTest, ThreadNamesForEveryThreadOnceOneHasAName) {
  TestProcessSnapshot process;
  process.AddThread(1)->name = "main";
  process.AddThread(2);
  // The three escaped bytes are the UTF-8 form of U+2713, which becomes a single UTF-16 unit in
  // the check below.
  process.AddThread(3)->name = "\xE2\x9C\x93 worker";
  MinidumpFileView view = Write(&process);
  auto location = view.StreamLocation(24);
  ASSERT_TRUE(location);
  // A 4-byte count and three 12-byte records, 40 bytes; the unnamed thread has a record as well.
  EXPECT_EQ(location->DataSize, 4u + 3 * 12u);
  const auto* names = view.At<MinidumpThreadName>(location->Rva + 4, 3);
  ASSERT_TRUE(names);
  EXPECT_EQ(names[0].ThreadId, 1u);
  EXPECT_EQ(view.UTF16At(names[0].RvaOfThreadName), u"main");
  EXPECT_EQ(names[1].ThreadId, 2u);
  // The unnamed thread still points at a real string, one of length zero.
  EXPECT_EQ(view.UTF16At(names[1].RvaOfThreadName), u"");
  EXPECT_EQ(names[2].ThreadId, 3u);
  EXPECT_EQ(view.UTF16At(names[2].RvaOfThreadName), u"\u2713 worker");
}

TEST(MinidumpExceptionWriterTest, ExceptionRecord) {
  struct Case {
    const char* name;
    size_t parameters;
    // The record has 15 parameter slots, so 20 parameters are cut down to 15.
    uint32_t expected_count;
  } const kCases[] = {
      {"none", 0, 0},
      {"two", 2, 2},
      {"fifteen", 15, 15},
      {"more than fifteen", 20, 15},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    TestProcessSnapshot process;
    process.AddThread(0x42);
    auto* exception = process.SetException();
    exception->thread_id = 0x42;
    exception->code = 0xC0000005;
    exception->flags = 1;
    exception->address = 0x401234;
    // Gives each parameter its own value, 0x100, 0x101 and so on, so that a shifted or swapped
    // slot is noticed.
    for (size_t i = 0; i < test_case.parameters; ++i) exception->codes.push_back(0x100 + i);
    exception->cpu_context()->x86_64()->rip = 0x401234;
    MinidumpFileView view = Write(&process);

    auto location = view.StreamLocation(6);
    ASSERT_TRUE(location);
    // Thread id and padding take 8 bytes, the exception record 152 and the context location 8.
    ASSERT_EQ(location->DataSize, 168u);
    const auto* stream = view.At<MinidumpExceptionStream>(location->Rva);
    EXPECT_EQ(stream->ThreadId, 0x42u);
    EXPECT_EQ(stream->ExceptionRecord.ExceptionCode, 0xC0000005u);
    EXPECT_EQ(stream->ExceptionRecord.ExceptionFlags, 1u);
    EXPECT_EQ(stream->ExceptionRecord.ExceptionRecord, 0u);
    EXPECT_EQ(stream->ExceptionRecord.ExceptionAddress, 0x401234u);
    EXPECT_EQ(stream->ExceptionRecord.NumberParameters, test_case.expected_count);
    // Walks all 15 slots, not just the used ones: with two parameters, slots 0 and 1 hold 0x100
    // and 0x101, and slots 2 to 14 must be 0.
    for (uint32_t i = 0; i < 15; ++i) {
      EXPECT_EQ(stream->ExceptionRecord.ExceptionInformation[i],
                i < test_case.expected_count ? 0x100u + i : 0u)
          << i;
    }
    // The exception stream has a context location of its own, checked here apart from the one in
    // the thread list.
    const auto* context = view.At<MinidumpContextAMD64>(stream->ThreadContext.Rva);
    ASSERT_TRUE(context);
    EXPECT_EQ(stream->ThreadContext.DataSize, sizeof(MinidumpContextAMD64));
    EXPECT_EQ(context->rip, 0x401234u);
  }
}

TEST(MinidumpThreadListWriterTest, X86Process) {
  TestProcessSnapshot process;
  process.system()->architecture = kCPUArchitectureX86;
  auto* thread = process.AddThread(7);
  thread->cpu_context()->x86()->eip = 0x1000;
  MinidumpFileView view = Write(&process);
  const auto* threads = view.At<MinidumpThread>(view.StreamLocation(3)->Rva + 4);
  ASSERT_TRUE(threads);
  // The size tells the x86 context from the x86-64 one, so it is checked before the bytes are read
  // as that type.
  ASSERT_EQ(threads->ThreadContext.DataSize, 716u);
  const auto* context = view.At<MinidumpContextX86>(threads->ThreadContext.Rva);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->eip, 0x1000u);
  // Architecture 0 stands for x86, so the system info stream has to agree with the kind of context
  // written.
  EXPECT_EQ(view.Stream<MinidumpSystemInfo>(7)->ProcessorArchitecture, 0);
}

}  // namespace
}  // namespace faultbay
