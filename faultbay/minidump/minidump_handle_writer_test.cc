// The handle data and memory info list streams.
#include "faultbay/minidump/minidump_handle_writer.h"

#include <string.h>

#include "faultbay/minidump/minidump_file_writer.h"
#include "faultbay/minidump/test/minidump_file_view.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"

namespace faultbay {
namespace {

using test::MinidumpFileView;
using test::TestProcessSnapshot;

// Builds a dump in memory from a fake process and reads it back, checking stream sizes, header
// fields and entries against the input. Each test fills a TestProcessSnapshot, passes it to Write,
// then finds its stream by number in the returned view. The expectation in Write is non-fatal, so
// a failed write is reported and the view still covers whatever reached the file.
MinidumpFileView Write(TestProcessSnapshot* process) {
  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(process);
  StringFile file;
  EXPECT_TRUE(writer.WriteEverything(&file));
  return MinidumpFileView(file.string());
}

TEST(MinidumpHandleDataWriterTest, TypeNamesAreShared) {
  TestProcessSnapshot process;
  // The last two numbers are the pointer count, then the handle count. They differ in each row, so
  // swapping them in the writer would show.
  process.handles = {
      {"Event", 0x4, 0x2, 0x1F0003, 3, 2},
      {"File", 0x8, 0, 0x12019F, 1, 1},
      {"Event", 0xc, 0, 0x100002, 5, 4},
  };
  MinidumpFileView view = Write(&process);
  auto location = view.StreamLocation(12);
  ASSERT_TRUE(location);
  // 16 + 3 * 32 = 112 bytes: the type name strings lie outside the stream's own size.
  ASSERT_EQ(location->DataSize, 16u + 3 * 32u);
  const auto* header = view.At<MinidumpHandleDataStream>(location->Rva);
  EXPECT_EQ(header->SizeOfHeader, 16u);
  EXPECT_EQ(header->SizeOfDescriptor, 32u);
  EXPECT_EQ(header->NumberOfDescriptors, 3u);
  EXPECT_EQ(header->Reserved, 0u);
  const auto* handles = view.At<MinidumpHandleDescriptor>(location->Rva + 16, 3);
  ASSERT_TRUE(handles);
  EXPECT_EQ(handles[0].Handle, 4u);
  EXPECT_EQ(handles[0].Attributes, 2u);
  EXPECT_EQ(handles[0].GrantedAccess, 0x1F0003u);
  EXPECT_EQ(handles[0].HandleCount, 2u);
  EXPECT_EQ(handles[0].PointerCount, 3u);
  EXPECT_EQ(handles[0].ObjectNameRva, 0u);
  EXPECT_EQ(view.UTF16At(handles[0].TypeNameRva), u"Event");
  EXPECT_EQ(view.UTF16At(handles[1].TypeNameRva), u"File");
  // Compares offsets, not text, because two separate copies of "Event" would also read back equal.
  EXPECT_EQ(handles[2].TypeNameRva, handles[0].TypeNameRva);
  EXPECT_NE(handles[1].TypeNameRva, handles[0].TypeNameRva);
}

TEST(MinidumpMemoryInfoListWriterTest, RegionsUnchanged) {
  TestProcessSnapshot process;
  MemoryMapRegionSnapshot first = {0x10000, 0x10000, 0x4, 0, 0x1000, 0x1000, 0x4, 0x20000, 0};
  MemoryMapRegionSnapshot second = {0x11000, 0, 0, 0, 0xf000, 0x10000, 0x1, 0, 0};
  process.AddMemoryMapRegion(first);
  process.AddMemoryMapRegion(second);
  MinidumpFileView view = Write(&process);
  auto location = view.StreamLocation(16);
  ASSERT_TRUE(location);
  ASSERT_EQ(location->DataSize, 16u + 2 * 48u);
  const auto* header = view.At<MinidumpMemoryInfoList>(location->Rva);
  EXPECT_EQ(header->SizeOfHeader, 16u);
  EXPECT_EQ(header->SizeOfEntry, 48u);
  EXPECT_EQ(header->NumberOfEntries, 2u);
  // Raw comparison covers every byte of an entry, reserved fields included. The first entry
  // follows the 16-byte header, the second starts at 16 + 48 = 64.
  EXPECT_EQ(memcmp(view.At<char>(location->Rva + 16), &first, 48), 0);
  EXPECT_EQ(memcmp(view.At<char>(location->Rva + 64), &second, 48), 0);
}

}  // namespace
}  // namespace faultbay
