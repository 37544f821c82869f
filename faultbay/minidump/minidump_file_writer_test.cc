// The file writer: header and directory, the stream table of a snapshot, and the
// layout rules that readers rely on.
#include "faultbay/minidump/minidump_file_writer.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_memory_writer.h"
#include "faultbay/minidump/minidump_user_stream_writer.h"
#include "faultbay/minidump/minidump_writable.h"
#include "faultbay/minidump/test/minidump_file_view.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "faultbay/snapshot/client_memory_limits.h"
#include "faultbay/util/process/process_memory.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"
#include "test/child_process.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

using test::MinidumpFileView;
using test::TestProcessSnapshot;

// Fails every write once `limit` bytes have been accepted, as a full disk would.
class FailingFile final : public FileWriterInterface {
 public:
  // A limit of 0 makes the first non-empty write fail, so nothing at all reaches the file.
  explicit FailingFile(size_t limit) : limit_(limit) {}

  bool Write(const void* data, size_t size) override {
    // The budget counts bytes accepted over all writes, not the file's length. Bytes written twice
    // after a seek are charged twice, which matters because the writer returns to the header at
    // the end.
    if (written_ + size > limit_) {
      // Whatever fits still lands, as with a real short write.
      const size_t fits = limit_ - written_;
      (void)file_.Write(data, fits);
      // Pinning the count to the limit makes the failure permanent: on the next call fits is 0,
      // and a non-empty write fails again. Without this, a small write after a large failed one
      // could still succeed, and a finished header could land in a broken file.
      written_ = limit_;
      return false;
    }
    written_ += size;
    return file_.Write(data, size);
  }
  // Seeking leaves the byte budget alone, so going back to the header frees no room.
  FileOffset Seek(FileOffset offset, FileSeekOrigin origin) override {
    return file_.Seek(offset, origin);
  }
  const std::string& string() const { return file_.string(); }

 private:
  size_t limit_;
  // Total bytes accepted so far. It never exceeds limit_, so the subtraction in Write cannot wrap
  // below zero.
  size_t written_ = 0;
  StringFile file_;
};

// A process with one thread, one module, an exception and some memory.
void FillBasicProcess(TestProcessSnapshot* process) {
  // The addresses agree with each other: rsp 0x100800 lies inside the stack 0x100000 to 0x101000,
  // and rip 0x401234 lies inside the module 0x400000 to 0x420000 and equals the exception address.
  // The exception names the same thread id, 0x1001.
  auto* thread = process->AddThread(0x1001);
  thread->SetStack(0x100000, 0x1000, 's');
  thread->teb = 0x7ff000;
  thread->cpu_context()->x86_64()->rip = 0x401234;
  thread->cpu_context()->x86_64()->rsp = 0x100800;
  auto* module = process->AddModule("C:\\test\\client.exe");
  module->address = 0x400000;
  module->size = 0x20000;
  module->type = ModuleSnapshot::kModuleTypeExecutable;
  auto* exception = process->SetException();
  exception->thread_id = 0x1001;
  exception->code = 0xC0000005;
  exception->address = 0x401234;
  // For an access violation these are the kind of access, 1 for a write, and the address that was
  // touched, here 0x10.
  exception->codes = {1, 0x10};
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed write is
// therefore recorded, but the bytes written so far are still returned, and callers have to check
// what they parse from them.
std::string WriteToString(MinidumpFileWriter* writer) {
  StringFile file;
  EXPECT_TRUE(writer->WriteEverything(&file));
  return file.string();
}

// With no streams there is no directory either, so its offset stays 0 instead of pointing just
// past the header, and the file is exactly one header long.
TEST(MinidumpFileWriterTest, EmptyFile) {
  MinidumpFileWriter writer;
  writer.SetTimestamp(0x12345678);
  MinidumpFileView view(WriteToString(&writer));
  // This has to be fatal: the checks below dereference the header pointer, which needs a whole
  // header in the bytes.
  ASSERT_EQ(view.bytes().size(), sizeof(MinidumpHeader));
  const MinidumpHeader* header = view.Header();
  EXPECT_EQ(header->Signature, kMinidumpSignature);
  EXPECT_EQ(header->Version, kMinidumpVersion);
  EXPECT_EQ(header->NumberOfStreams, 0u);
  EXPECT_EQ(header->StreamDirectoryRva, 0u);
  EXPECT_EQ(header->CheckSum, 0u);
  EXPECT_EQ(header->TimeDateStamp, 0x12345678u);
  EXPECT_EQ(header->Flags, 0u);
}

TEST(MinidumpFileWriterTest, TimestampBeyond32BitsIsTruncated) {
  MinidumpFileWriter writer;
  // The value is 2^32 + 5. Cutting it to the low 32 bits leaves 5.
  writer.SetTimestamp(0x100000005ll);
  EXPECT_EQ(writer.header().TimeDateStamp, 5u);
}

// An extension stream whose announced size can differ from the bytes it delivers, so that tests
// can break the agreement between the two on purpose.
class BytesSource final : public MinidumpUserExtensionStreamDataSource {
 public:
  BytesSource(uint32_t type, std::string bytes, size_t claimed_size)
      : MinidumpUserExtensionStreamDataSource(type),
        bytes_(std::move(bytes)),
        claimed_size_(claimed_size) {}
  // The string is copied, not moved, into the other constructor. The order in which arguments are
  // evaluated is unspecified, so with a move bytes.size() might be read from a string already
  // emptied.
  BytesSource(uint32_t type, std::string bytes)
      : BytesSource(type, bytes, bytes.size()) {}

  size_t StreamDataSize() override { return claimed_size_; }
  // Hands over the real bytes in one call, whatever size was claimed, and passes on the delegate's
  // verdict. Noticing a mismatch is left to the receiving side.
  bool ReadStreamData(Delegate* delegate) override {
    return delegate->ExtensionStreamDataSourceRead(bytes_.data(), bytes_.size());
  }

 private:
  std::string bytes_;
  size_t claimed_size_;
};

// An empty stream is legal: it keeps its directory entry with a size of 0. A refused duplicate
// leaves no entry and does not disturb the stream that was added first.
TEST(MinidumpFileWriterTest, ExtensionStreamsAndDuplicates) {
  MinidumpFileWriter writer;
  EXPECT_TRUE(writer.AddUserExtensionStream(
      std::make_unique<BytesSource>(0x4B6B0002, std::string("stability"))));
  EXPECT_TRUE(writer.AddUserExtensionStream(
      std::make_unique<BytesSource>(0x4B6B0004, std::string())));
  // The second of a type is dropped.
  EXPECT_FALSE(writer.AddUserExtensionStream(
      std::make_unique<BytesSource>(0x4B6B0002, std::string("other"))));

  MinidumpFileView view(WriteToString(&writer));
  EXPECT_EQ(view.StreamTypes(), (std::vector<uint32_t>{0x4B6B0002, 0x4B6B0004}));
  // The directory follows directly after the header, unlike in a file without streams, where this
  // offset is 0.
  EXPECT_EQ(view.Header()->StreamDirectoryRva, sizeof(MinidumpHeader));
  auto first = view.StreamLocation(0x4B6B0002);
  ASSERT_TRUE(first);
  // Finding the first source's text, not "other", shows that the refused stream did not overwrite
  // the accepted one.
  EXPECT_EQ(view.BytesAt(*first), "stability");
  auto second = view.StreamLocation(0x4B6B0004);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->DataSize, 0u);
}

TEST(MinidumpFileWriterTest, ExtensionStreamThatBreaksItsSizeFailsTheWrite) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t claimed;
  } const kCases[] = {
      {"fewer bytes than announced", "abc", 4},
      {"more bytes than announced", "abcde", 4},
  };
  // Both directions are covered against a claim of 4: "abc" delivers 3 bytes and "abcde" delivers
  // 5. Either one must fail the whole write, since the claimed size is what the layout was planned
  // with.
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    MinidumpFileWriter writer;
    ASSERT_TRUE(writer.AddUserExtensionStream(
        std::make_unique<BytesSource>(0x4B6B0002, test_case.bytes, test_case.claimed)));
    StringFile file;
    // Adding the stream succeeded above; the mismatch comes to light when the data is read during
    // the write. WriteToString is no use here because it expects success.
    EXPECT_FALSE(writer.WriteEverything(&file));
    // Whatever reached the file does not claim to be a minidump.
    MinidumpFileView view(file.string());
    const MinidumpHeader* header = view.Header();
    // Two outcomes are fine: the file is too short to hold a header, or it holds one whose
    // signature is still zero.
    EXPECT_TRUE(!header || header->Signature == 0u);
  }
}

// Compares the types as an ordered list, so a stream in the wrong place fails as surely as a
// missing one. Optional streams slot in between the fixed ones: with an exception and handles, 6
// lands between 3 and 4, and 12 just before the memory list, 5, which stays last.
TEST(MinidumpFileWriterTest, StreamTableOfASnapshot) {
  struct Case {
    const char* name;
    bool thread_name;
    bool exception;
    bool unloaded;
    bool info;
    bool memory_map;
    bool handles;
    std::vector<uint32_t> expected;
  } const kCases[] = {
      {"minimal", false, false, false, false, false, false, {7, 15, 3, 4, 5}},
      {"everything",
       true,
       true,
       true,
       true,
       true,
       true,
       {7, 15, 3, 24, 6, 4, 14, kMinidumpStreamTypeFaultbayInfo, 16, 12, 5}},
      {"exception and handles", false, true, false, false, false, true, {7, 15, 3, 6, 4, 12, 5}},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    TestProcessSnapshot process;
    auto* thread = process.AddThread(0x1001);
    // Every case has a thread with a stack, so the memory list has something to hold even in the
    // minimal one.
    thread->SetStack(0x100000, 0x100, 's');
    if (test_case.thread_name) thread->name = "worker";
    process.AddModule("C:\\client.exe");
    if (test_case.exception) {
      process.SetException()->thread_id = 0x1001;
    }
    if (test_case.unloaded) {
      process.unloaded_modules.emplace_back(0x500000, 0x1000, 7, 8, "gone.dll");
    }
    if (test_case.info) process.annotations["ptype"] = "renderer";
    // A default region is enough, because this test looks at whether the stream exists and not at
    // what it contains.
    if (test_case.memory_map) process.AddMemoryMapRegion(MemoryMapRegionSnapshot{});
    if (test_case.handles) process.handles.push_back(HandleSnapshot{"Event", 4, 0, 0, 1, 1});

    MinidumpFileWriter writer;
    writer.BuildFromSnapshot(&process);
    MinidumpFileView view(WriteToString(&writer));
    EXPECT_EQ(view.StreamTypes(), test_case.expected);
    EXPECT_EQ(view.Header()->Signature, kMinidumpSignature);
    // No SetTimestamp call is made here, so the value has to arrive by way of BuildFromSnapshot.
    EXPECT_EQ(view.Header()->TimeDateStamp, 1700000000u);
  }
}

TEST(MinidumpFileWriterTest, StructuredDataPrecedesMemory) {
  TestProcessSnapshot process;
  FillBasicProcess(&process);
  // This range is far from the stack, which ends at 0x101000, so the two are not merged and the
  // list holds two entries.
  process.AddExtraMemory(0x200000, 0x300, 'p');
  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(&process);
  MinidumpFileView view(WriteToString(&writer));

  const MinidumpMemoryList* list = view.Stream<MinidumpMemoryList>(5);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->NumberOfMemoryRanges, 2u);
  // The descriptors start right after the list's count. Both are requested together because the
  // loop below indexes both.
  const auto* descriptors = view.At<MinidumpMemoryDescriptor>(
      view.StreamLocation(5)->Rva + sizeof(MinidumpMemoryList), 2);
  ASSERT_TRUE(descriptors);
  // Starts at the largest value so that the first block's offset always replaces it.
  uint64_t lowest_memory = UINT64_MAX;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(descriptors[i].Memory.Rva % 16, 0u);
    lowest_memory = std::min<uint64_t>(lowest_memory, descriptors[i].Memory.Rva);
  }
  // Every stream and record ends before the first memory block.
  for (const MinidumpDirectory& entry : view.Directory()) {
    // The memory list itself passes this check too, because its directory entry covers the count
    // and the descriptors but not the memory blocks they point to.
    EXPECT_LE(entry.Location.Rva + entry.Location.DataSize, lowest_memory)
        << "stream " << entry.StreamType;
  }
  // The stack (first) and the extra memory (second) hold their bytes.
  EXPECT_EQ(view.BytesAt(descriptors[0].Memory), std::string(0x1000, 's'));
  EXPECT_EQ(descriptors[1].StartOfMemoryRange, 0x200000u);
  EXPECT_EQ(view.BytesAt(descriptors[1].Memory), std::string(0x300, 'p'));
  // The file ends with the last byte of the last block; no padding follows it.
  EXPECT_EQ(view.bytes().size(), descriptors[1].Memory.Rva + 0x300u);
}

// Cuts the write off at chosen points and checks that what is left on disk never carries a valid
// signature, then checks that the same snapshot can be written in full.
TEST(MinidumpFileWriterTest, SignatureStaysZeroWhenTheWriteFailsHalfway) {
  TestProcessSnapshot process;
  FillBasicProcess(&process);
  process.AddExtraMemory(0x200000, 0x3000, 'p');

  StringFile complete;
  {
    MinidumpFileWriter writer;
    writer.BuildFromSnapshot(&process);
    ASSERT_TRUE(writer.WriteEverything(&complete));
  }
  const size_t full_size = complete.string().size();

  // The limits sit on the edges: nothing at all, one byte short of the 4-byte signature and
  // exactly at it, the same around the 32-byte header, then inside the directory or records,
  // halfway through, and one byte short of the full file.
  const size_t kLimits[] = {0, 3, 4, 31, 32, 100, full_size / 2, full_size - 1};
  for (size_t limit : kLimits) {
    SCOPED_TRACE(limit);
    // A fresh writer for each limit keeps the state of one failed write out of the next. The
    // snapshot is shared and must outlive them all.
    MinidumpFileWriter writer;
    writer.BuildFromSnapshot(&process);
    FailingFile file(limit);
    EXPECT_FALSE(writer.WriteEverything(&file));
    const std::string& bytes = file.string();
    EXPECT_LE(bytes.size(), limit);
    // With fewer than 4 bytes there is no signature to read. The copy through memcpy avoids
    // reading an integer from a char buffer that may not be aligned for it.
    if (bytes.size() >= 4) {
      uint32_t signature;
      memcpy(&signature, bytes.data(), sizeof(signature));
      EXPECT_EQ(signature, 0u);
    }
  }

  // With room for everything, the signature is the last thing written.
  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(&process);
  // The full size alone would not do. The header is charged once when first written and again when
  // it is finished, so the budget leaves room for a second whole header.
  FailingFile file(full_size + sizeof(MinidumpHeader));
  EXPECT_TRUE(writer.WriteEverything(&file));
  // Two writers built from the same snapshot must produce the same bytes, whatever kind of file
  // they write to.
  EXPECT_EQ(file.string(), complete.string());
}

// Snapshot thread ids have 64 bits, the file's have 32. In the first case 0x100000020 is cut to
// 0x20 and stays unique. In the second 0x100000010 is cut to 0x10, which is taken, so all the
// threads switch to their indices, even 0x30, which did not collide.
TEST(MinidumpFileWriterTest, ThreadIdsCollidingAfterTruncationBecomeIndices) {
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
    std::vector<uint32_t> expected;
  } const kCases[] = {
      {"distinct", {0x10, 0x100000020ull, 0x30}, {0x10, 0x20, 0x30}},
      {"colliding", {0x10, 0x100000010ull, 0x30}, {0, 1, 2}},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    TestProcessSnapshot process;
    for (uint64_t id : test_case.ids) {
      // The name is needed as well as the thread: without it there might be no stream 24, and its
      // location is dereferenced below without a check.
      process.AddThread(id)->name = "t";
    }
    auto* exception = process.SetException();
    // The exception refers to the second thread by its full 64-bit id. It must go through the same
    // mapping as the thread list, giving 0x20 or 1, or a reader could not find the crashed thread.
    exception->thread_id = test_case.ids[1];
    MinidumpFileWriter writer;
    writer.BuildFromSnapshot(&process);
    MinidumpFileView view(WriteToString(&writer));

    const MinidumpThreadList* list = view.Stream<MinidumpThreadList>(3);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->NumberOfThreads, test_case.ids.size());
    // The 4 skips the count in front of the entries. Asking for 3 entries matches the number of
    // ids in each case.
    const auto* threads = view.At<MinidumpThread>(view.StreamLocation(3)->Rva + 4, 3);
    const auto* names = view.At<MinidumpThreadName>(view.StreamLocation(24)->Rva + 4, 3);
    ASSERT_TRUE(threads && names);
    for (size_t i = 0; i < test_case.expected.size(); ++i) {
      EXPECT_EQ(threads[i].ThreadId, test_case.expected[i]);
      EXPECT_EQ(names[i].ThreadId, test_case.expected[i]);
      EXPECT_EQ(view.UTF16At(names[i].RvaOfThreadName), u"t");
    }
    const MinidumpExceptionStream* stream = view.Stream<MinidumpExceptionStream>(6);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->ThreadId, test_case.expected[1]);
  }
}

// Returns a copy of the memory list's descriptors, or an empty vector if the stream is missing or
// malformed. Callers check the size first, which turns such a problem into a test failure before
// anything is indexed.
std::vector<MinidumpMemoryDescriptor> MemoryDescriptors(const MinidumpFileView& view) {
  std::vector<MinidumpMemoryDescriptor> result;
  auto location = view.StreamLocation(5);
  if (!location) return result;
  const MinidumpMemoryList* list = view.At<MinidumpMemoryList>(location->Rva);
  // The stream must be exactly the count plus 16 bytes for each descriptor, so two ranges need 36
  // bytes. The ull suffix keeps a huge count from wrapping the product in 32 bits.
  if (!list || location->DataSize != 4 + 16ull * list->NumberOfMemoryRanges) return result;
  const auto* descriptors =
      view.At<MinidumpMemoryDescriptor>(location->Rva + 4, list->NumberOfMemoryRanges);
  if (!descriptors) return result;
  result.assign(descriptors, descriptors + list->NumberOfMemoryRanges);
  return result;
}

TEST(MinidumpFileWriterTest, MemoryListCoalescing) {
  struct Range {
    uint64_t address;
    size_t size;
  };
  struct Case {
    const char* name;
    // In the unsorted case, 0x1000 to 0x3000 swallows the range at 0x1800, and the one at 0x2f00
    // stretches the end to 0x3100, which gives size 0x2100. In the abutting case, 0x12000 starts
    // where the stack ends and 0xff00 + 0x100 ends where it starts, so touching the stack counts
    // the same as overlapping it.
    std::vector<Range> extra;
    std::vector<Range> expected;  // after the stack [0x10000, 0x12000)
  } const kCases[] = {
      {"abutting ranges merge", {{0x1000, 0x1000}, {0x2000, 0x800}}, {{0x1000, 0x1800}}},
      {"overlapping and unsorted",
       {{0x5000, 0x100}, {0x1000, 0x2000}, {0x1800, 0x100}, {0x2f00, 0x200}},
       {{0x1000, 0x2100}, {0x5000, 0x100}}},
      {"inside the stack is dropped", {{0x10100, 0x200}, {0x1000, 0x10}}, {{0x1000, 0x10}}},
      {"abutting the stack is dropped",
       {{0x12000, 0x100}, {0xff00, 0x100}, {0x20000, 0x10}},
       {{0x20000, 0x10}}},
      {"empty ranges vanish", {{0x3000, 0}, {0x4000, 0x10}}, {{0x4000, 0x10}}},
      {"identical ranges collapse", {{0x4000, 0x10}, {0x4000, 0x10}}, {{0x4000, 0x10}}},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    TestProcessSnapshot process;
    auto* thread = process.AddThread(1);
    thread->SetStack(0x10000, 0x2000, 's');
    for (const Range& range : test_case.extra) {
      process.AddExtraMemory(range.address, range.size, 'x');
    }
    MinidumpFileWriter writer;
    writer.BuildFromSnapshot(&process);
    MinidumpFileView view(WriteToString(&writer));
    std::vector<MinidumpMemoryDescriptor> descriptors = MemoryDescriptors(view);
    // One more than expected, for the stack. The check is fatal because the loop indexes up to
    // that size.
    ASSERT_EQ(descriptors.size(), 1 + test_case.expected.size());
    // The stack comes first even when other ranges have lower addresses; the sorted order applies
    // to the ranges after it.
    EXPECT_EQ(descriptors[0].StartOfMemoryRange, 0x10000u);
    EXPECT_EQ(descriptors[0].Memory.DataSize, 0x2000u);
    for (size_t i = 0; i < test_case.expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(descriptors[i + 1].StartOfMemoryRange, test_case.expected[i].address);
      EXPECT_EQ(descriptors[i + 1].Memory.DataSize, test_case.expected[i].size);
      // All extra ranges share one fill byte, so a merged block has a single right answer no
      // matter which source supplied an overlapping part.
      EXPECT_EQ(view.BytesAt(descriptors[i + 1].Memory),
                std::string(test_case.expected[i].size, 'x'));
    }
  }
}

// Memory from a thread, from the exception and from the process goes through one common merge. The
// ranges at 0x7000 and 0x7100 have different owners, yet come out as one block of 0x200 bytes.
TEST(MinidumpFileWriterTest, ThreadMemoryAndExceptionMemoryJoinTheList) {
  TestProcessSnapshot process;
  auto* thread = process.AddThread(1);
  thread->SetStack(0x10000, 0x1000, 's');
  thread->AddExtraMemory(0x7000, 0x100, 't');  // TEB
  auto* exception = process.SetException();
  exception->thread_id = 1;
  exception->AddExtraMemory(0x7100, 0x100, 't');  // abuts the TEB: merged
  process.AddExtraMemory(0x9000, 0x10, 'p');
  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(&process);
  MinidumpFileView view(WriteToString(&writer));
  std::vector<MinidumpMemoryDescriptor> descriptors = MemoryDescriptors(view);
  ASSERT_EQ(descriptors.size(), 3u);
  EXPECT_EQ(descriptors[1].StartOfMemoryRange, 0x7000u);
  EXPECT_EQ(descriptors[1].Memory.DataSize, 0x200u);
  EXPECT_EQ(descriptors[2].StartOfMemoryRange, 0x9000u);

  // The thread's own descriptor names the same stack block as the memory list.
  const auto* threads = view.At<MinidumpThread>(view.StreamLocation(3)->Rva + 4);
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->Stack.StartOfMemoryRange, 0x10000u);
  // Equal offsets mean the stack bytes are stored once and referred to twice. A second copy would
  // make the dump larger and could differ from the first.
  EXPECT_EQ(threads->Stack.Memory.Rva, descriptors[0].Memory.Rva);
  EXPECT_EQ(threads->Stack.Memory.DataSize, 0x1000u);
}

// Memory that can't be read does not fail the dump. Its size is already fixed in the descriptors,
// so the block is filled instead, keeping every later offset right.
TEST(MinidumpFileWriterTest, UnreadableMemoryIsFilledWith0xFE) {
  TestProcessSnapshot process;
  auto* thread = process.AddThread(1);
  thread->SetStack(0x10000, 0x1000, 's')->set_unreadable(true);
  process.AddExtraMemory(0x3000, 0x123, 'p')->set_unreadable(true);
  process.AddExtraMemory(0x5000, 0x10, 'q');
  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(&process);
  MinidumpFileView view(WriteToString(&writer));
  std::vector<MinidumpMemoryDescriptor> descriptors = MemoryDescriptors(view);
  ASSERT_EQ(descriptors.size(), 3u);
  EXPECT_EQ(view.BytesAt(descriptors[0].Memory), std::string(0x1000, '\xFE'));
  EXPECT_EQ(view.BytesAt(descriptors[1].Memory), std::string(0x123, '\xFE'));
  // The layout is unchanged: the next block still holds its own bytes.
  EXPECT_EQ(view.BytesAt(descriptors[2].Memory), std::string(0x10, 'q'));
  EXPECT_EQ(view.Header()->Signature, kMinidumpSignature);
}

// Process memory with holes, for ranges large enough to be written in pieces.
class HoleyProcessMemory final : public ProcessMemory {
 public:
  HoleyProcessMemory(uint64_t hole_start, uint64_t hole_end)
      : hole_start_(hole_start), hole_end_(hole_end) {}

  // A read that starts in the hole fails with -1. One that starts below it and runs into it is cut
  // short at the edge, and one that starts past it succeeds in full. A caller therefore sees both
  // short reads and errors.
  int64_t ReadPartial(uint64_t address, size_t size, void* buffer) const override {
    ++reads_;
    max_read_ = std::max(max_read_, size);
    if (address >= hole_start_ && address < hole_end_) return -1;
    size_t readable = size;
    if (address < hole_start_ && address + size > hole_start_) {
      readable = static_cast<size_t>(hole_start_ - address);
    }
    memset(buffer, 'm', readable);
    return static_cast<int64_t>(readable);
  }

  mutable int reads_ = 0;
  // Mutable because ReadPartial is const, and public so that the test can check how large the
  // pieces were.
  mutable size_t max_read_ = 0;

 private:
  uint64_t hole_start_;
  uint64_t hole_end_;
};

TEST(MinidumpFileWriterTest, LargeRangesAreReadInPieces) {
  constexpr uint64_t kBase = 0x10000000;
  constexpr size_t kChunk = SnapshotMinidumpMemoryWriter::kChunkSize;
  // Five full pieces and a short one of 100 bytes, so the last piece's size is tested as well.
  constexpr size_t kSize = 5 * kChunk + 100;
  // The third piece has become unreadable.
  HoleyProcessMemory memory(kBase + 2 * kChunk + 10, kBase + 2 * kChunk + 20);
  TestProcessSnapshot process;
  // The snapshot keeps a plain pointer, so the memory object has to stay alive until the write is
  // over.
  process.memory = &memory;
  auto* range = process.AddExtraMemory(kBase, kSize, 'x');
  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(&process);
  MinidumpFileView view(WriteToString(&writer));

  // The large range went through the process memory, never through one big buffer.
  EXPECT_EQ(range->read_count(), 0);
  EXPECT_LE(memory.max_read_, kChunk);
  std::vector<MinidumpMemoryDescriptor> descriptors = MemoryDescriptors(view);
  // The process has no thread, so there is no stack in front and the large range is entry 0.
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_EQ(descriptors[0].Memory.DataSize, kSize);
  std::optional<std::string> bytes = view.BytesAt(descriptors[0].Memory);
  ASSERT_TRUE(bytes);
  // A hole of 10 bytes costs the whole third piece: even the 10 readable bytes before it are
  // replaced by the fill. The pieces on either side are untouched.
  std::string want = std::string(2 * kChunk, 'm') + std::string(kChunk, '\xFE') +
                     std::string(2 * kChunk + 100, 'm');
  // Compares with == inside EXPECT_TRUE so that a failure does not print both large strings.
  EXPECT_TRUE(*bytes == want);
}

// A file that keeps only its first bytes (the header, directory and records of a
// dump) and counts the rest, for dumps too large to hold.
class PrefixFile final : public FileWriterInterface {
 public:
  explicit PrefixFile(size_t keep) : keep_(keep) {}

  bool Write(const void* data, size_t size) override {
    const auto* bytes = static_cast<const char*>(data);
    for (size_t i = 0; i < size && position_ + i < keep_; ++i) {
      const uint64_t at = position_ + i;
      // Overwrites bytes already kept, which is what lets the finished header replace the first
      // one after a seek back. Appending is right as long as no seek leaves a gap inside the kept
      // part.
      if (at < prefix_.size()) {
        prefix_[at] = bytes[i];
      } else {
        prefix_.push_back(bytes[i]);
      }
    }
    position_ += size;
    // The size is the furthest point written, so rewriting the header at the start does not shrink
    // it.
    size_ = std::max(size_, position_);
    return true;
  }
  FileOffset Seek(FileOffset offset, FileSeekOrigin origin) override {
    const uint64_t base = origin == FileSeekOrigin::kBegin ? 0
                          : origin == FileSeekOrigin::kCurrent ? position_
                                                               : size_;
    // A negative offset becomes a huge unsigned number, but the addition wraps back to the right
    // place: position 100 with offset -36 gives 64.
    position_ = base + static_cast<uint64_t>(offset);
    return static_cast<FileOffset>(position_);
  }

  const std::string& prefix() const { return prefix_; }
  uint64_t size() const { return size_; }

 private:
  size_t keep_;
  std::string prefix_;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
};

// Process memory of 'm' bytes everywhere; remembers its largest read.
class PatternProcessMemory final : public ProcessMemory {
 public:
  // Ignores the address and always fills the whole request, so no real gigabytes are needed behind
  // the blocks.
  int64_t ReadPartial(uint64_t, size_t size, void* buffer) const override {
    max_read_ = std::max(max_read_, size);
    memset(buffer, 'm', size);
    return static_cast<int64_t>(size);
  }
  mutable size_t max_read_ = 0;
};

TEST(MinidumpFileWriterTest, MemoryPastThe32BitOffsetsIsLeftOut) {
  // Must exist before the writer runs, or the messages counted at the end would be missed.
  kestrel_test::LogCapture log;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  PatternProcessMemory memory;
  TestProcessSnapshot process;
  process.memory = &memory;
  process.AddThread(1)->SetStack(0x10000, 0x1000, 's');
  // 4.5 GiB of memory blocks: the third one passes the 32-bit offsets, the fourth
  // starts past them.
  std::vector<test::TestMemorySnapshot*> blocks = {
      process.AddExtraMemory(0x100000000, 1 * kGiB, 'x'),
      process.AddExtraMemory(0x200000000, 2 * kGiB, 'x'),
      process.AddExtraMemory(0x300000000, kGiB + kGiB / 4, 'x'),
      process.AddExtraMemory(0x400000000, kGiB / 4, 'x')};
  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(&process);
  // One MiB is enough to parse the result, because the header, directory and descriptors come
  // before the memory blocks. The contents of the blocks are mostly not kept, so the checks below
  // rely on sizes and offsets.
  PrefixFile file(1 << 20);
  ASSERT_TRUE(writer.WriteEverything(&file));

  // The dump is complete and stays within the offsets; memory was read in pieces.
  EXPECT_LE(file.size(), MinidumpWritable::kMaxFileEnd);
  // The lower bound shows that the room was used up: the file ends within 1 MiB of 4 GiB, not
  // after the last block that fitted whole.
  EXPECT_GT(file.size(), 4 * kGiB - (1 << 20));
  EXPECT_LE(memory.max_read_, kMaxReadPieceSize);
  // None of them, not even the cut one, went through a buffer of its whole size.
  for (const test::TestMemorySnapshot* block : blocks) EXPECT_EQ(block->read_count(), 0);
  MinidumpFileView view(file.prefix());
  ASSERT_TRUE(view.Header());
  EXPECT_EQ(view.Header()->Signature, kMinidumpSignature);
  std::vector<MinidumpMemoryDescriptor> descriptors = MemoryDescriptors(view);
  // The stack and all four blocks keep a descriptor. A block without room stays in the list with
  // its address and a size of 0, so a reader can tell that it was left out.
  ASSERT_EQ(descriptors.size(), 5u);
  EXPECT_EQ(descriptors[0].Memory.DataSize, 0x1000u);  // the stack, whole
  EXPECT_EQ(descriptors[1].Memory.DataSize, kGiB);
  EXPECT_EQ(descriptors[2].Memory.DataSize, 2 * kGiB);
  // Cut to what fits, then nothing.
  EXPECT_GT(descriptors[3].Memory.DataSize, 0u);
  // The stack, the records and 3 GiB of earlier blocks come first, so less than 1 GiB is left of
  // the 4 GiB for this block of 1.25 GiB.
  EXPECT_LT(descriptors[3].Memory.DataSize, kGiB);
  EXPECT_EQ(descriptors[3].StartOfMemoryRange, 0x300000000u);
  EXPECT_EQ(descriptors[4].Memory.DataSize, 0u);
  EXPECT_EQ(descriptors[4].StartOfMemoryRange, 0x400000000u);
  for (const MinidumpMemoryDescriptor& descriptor : descriptors) {
    // The offset is widened before the addition. In 32 bits, an offset above 3 GiB plus nearly 1
    // GiB could wrap and pass the check by mistake.
    EXPECT_LE(uint64_t{descriptor.Memory.Rva} + descriptor.Memory.DataSize,
              MinidumpWritable::kMaxFileEnd);
  }
  // The cut block reaches the end of the file, so the empty one after it adds neither data nor
  // padding.
  EXPECT_EQ(uint64_t{descriptors[3].Memory.Rva} + descriptors[3].Memory.DataSize, file.size());
  // One message for the block that was cut and one for the block that was left out.
  EXPECT_EQ(log.Count("would pass its 32-bit offsets"), 2);
}

TEST(MinidumpFileWriterTest, ModuleUserStreams) {
  TestProcessSnapshot process;
  auto* module = process.AddModule("C:\\a.dll");
  module->AddUserStream(0x4B6B1000, 0x8000, 0x20, 'u');
  // A stream that would replace the memory list is dropped; the real list stays.
  module->AddUserStream(kMinidumpStreamTypeMemoryList, 0x9000, 0x10, 'v');
  // So is one that repeats a stream already present.
  module->AddUserStream(kMinidumpStreamTypeSystemInfo, 0xa000, 0x10, 'w');
  auto* other = process.AddModule("C:\\b.dll");
  other->AddUserStream(0x4B6B1000, 0xb000, 0x10, 'y');  // duplicate type, dropped
  auto* unreadable = other->AddUserStream(0x4B6B1001, 0xc000, 0x8, 'z');
  unreadable->set_unreadable(true);
  process.AddThread(1)->SetStack(0x10000, 0x40, 's');

  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(&process);
  MinidumpFileView view(WriteToString(&writer));
  // Module streams go after the module list, 4, and before the memory list, 5. Of the five
  // requested, two remain; the other three repeat a type that the file already has or will have.
  EXPECT_EQ(view.StreamTypes(),
            (std::vector<uint32_t>{7, 15, 3, 4, 0x4B6B1000, 0x4B6B1001, 5}));
  // The 'u' bytes belong to the first module, so among modules the first stream of a type wins.
  EXPECT_EQ(view.BytesAt(*view.StreamLocation(0x4B6B1000)), std::string(0x20, 'u'));
  EXPECT_EQ(view.BytesAt(*view.StreamLocation(0x4B6B1001)), std::string(0x8, '\xFE'));
  const MinidumpSystemInfo* system_info = view.Stream<MinidumpSystemInfo>(7);
  ASSERT_TRUE(system_info);
  // Had the module's 'w' bytes replaced the real stream, this field would not hold a valid
  // architecture.
  EXPECT_EQ(system_info->ProcessorArchitecture, kMinidumpCPUArchitectureAMD64);
  std::vector<MinidumpMemoryDescriptor> descriptors = MemoryDescriptors(view);
  // The memory behind user streams is stored as stream data and is not listed again here, which
  // leaves the stack as the one entry.
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_EQ(descriptors[0].StartOfMemoryRange, 0x10000u);
}

// Runs in a child process whose log goes to args[0]: writes a dump of a process whose
// module asks for a stream of the memory list's type.
KESTREL_CHILD_MAIN(MinidumpWriteWithMemoryListModuleStream) {
  logging::LoggingSettings settings;
  settings.destinations = logging::LOG_TO_FILE;
  settings.log_file_path = args.at(0);
  // Each step that can fail has its own exit code, so the parent's check of the code shows which
  // one went wrong.
  if (!logging::ConfigureLogging(settings)) return 2;
  TestProcessSnapshot process;
  process.AddModule("a.dll")->AddUserStream(kMinidumpStreamTypeMemoryList, 0x9000, 0x10, 'v');
  process.AddThread(1)->SetStack(0x10000, 0x40, 's');
  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(&process);
  StringFile file;
  if (!writer.WriteEverything(&file)) return 3;
  MinidumpFileView view(file.string());
  // The real memory list is the one that stays.
  auto location = view.StreamLocation(kMinidumpStreamTypeMemoryList);
  // One descriptor for the stack makes 20 bytes, while the module's stream has 16, so the size
  // alone tells the two apart.
  if (!location || location->DataSize != 4 + 16) return 4;
  return 0;
}

TEST(MinidumpFileWriterTest, MemoryListModuleStreamIsDroppedWithAWarning) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring log = temp.path() + L"\\child.log";
  // The child sends its log to its own file, which leaves the logging of the test process as it
  // was.
  auto child = kestrel_test::SpawnChild("MinidumpWriteWithMemoryListModuleStream", {log});
  ASSERT_TRUE(child);
  // The log is read after the child has exited, when no more can be added to it. A code of 0 also
  // confirms that the real memory list was kept.
  EXPECT_EQ(child->WaitForExit(60000), 0u);
  std::optional<std::string> text = kestrel_test::ReadFileBytes(log);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("WARNING"), std::string::npos) << *text;
  EXPECT_NE(text->find("discarding duplicate stream of type 5"), std::string::npos) << *text;
}

}  // namespace
}  // namespace faultbay
