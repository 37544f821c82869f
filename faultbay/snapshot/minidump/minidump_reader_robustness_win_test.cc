// The dump reader against thousands of damaged copies of well-formed dumps: one built
// by hand with every stream the reader knows, and one written by the program's own
// minidump writer from a snapshot of a live child process. Every copy must be read or
// refused without a crash, without a read request that reaches past the file's end,
// and without copying out more bytes than the file holds.
#include <string.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/minidump/minidump_file_writer.h"
#include "faultbay/snapshot/minidump/test/minidump_test_builder.h"
#include "faultbay/snapshot/minidump/process_snapshot_minidump.h"
#include "faultbay/snapshot/win/process_snapshot_win.h"
#include "faultbay/util/string_file.h"
#include "faultbay/util/win/scoped_process_suspend_win.h"
#include "gtest/gtest.h"
#include "test/child_process.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

// Says it runs (its loader is done once its main runs) by setting the event named by
// args[0], then stays until it is killed.
KESTREL_CHILD_MAIN(MinidumpReaderSleepingChild) {
  base::win::ScopedHandle running(OpenEventW(EVENT_MODIFY_STATE, FALSE, args.at(0).c_str()));
  if (!running.is_valid()) return 1;
  SetEvent(running.get());
  running.Close();
  Sleep(60000);
  return 0;
}

// A reader over bytes that records every request that reaches past the end.
class CheckingReader final : public FileReaderInterface {
 public:
  explicit CheckingReader(const std::string& bytes) : bytes_(bytes) {}

  FileOperationResult Read(void* data, size_t size) override {
    if (position_ > bytes_.size() || size > bytes_.size() - position_) ++out_of_range_;
    const size_t n = position_ >= bytes_.size() ? 0 : std::min(size, bytes_.size() - position_);
    if (n) memcpy(data, bytes_.data() + position_, n);
    position_ += n;
    bytes_read_ += n;
    return static_cast<FileOperationResult>(n);
  }
  FileOffset Seek(FileOffset offset, FileSeekOrigin origin) override {
    FileOffset base = origin == FileSeekOrigin::kBegin     ? 0
                      : origin == FileSeekOrigin::kCurrent ? static_cast<FileOffset>(position_)
                                                           : static_cast<FileOffset>(bytes_.size());
    FileOffset target = base + offset;
    if (target < 0) return -1;
    if (static_cast<uint64_t>(target) > bytes_.size()) ++out_of_range_;
    position_ = static_cast<size_t>(target);
    return target;
  }

  int out_of_range() const { return out_of_range_; }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  const std::string& bytes_;
  size_t position_ = 0;
  int out_of_range_ = 0;
  uint64_t bytes_read_ = 0;
};

// A dump of a real, suspended child process, written by the program's own writer.
std::string RealProcessDump() {
  static int next_id = 0;
  const std::wstring event_name = L"Local\\kestrel_minidump_reader_child_" +
                                  std::to_wstring(GetCurrentProcessId()) + L"_" +
                                  std::to_wstring(next_id++);
  base::win::ScopedHandle running(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  EXPECT_TRUE(running.is_valid());
  if (!running.is_valid()) return std::string();
  auto child = kestrel_test::SpawnChild("MinidumpReaderSleepingChild", {event_name});
  EXPECT_TRUE(child);
  if (!child) return std::string();
  HANDLE either[] = {running.get(), child->process()};
  const DWORD woke = WaitForMultipleObjects(2, either, FALSE, 60000);
  EXPECT_EQ(woke, WAIT_OBJECT_0) << "the child did not start running";
  if (woke != WAIT_OBJECT_0) return std::string();
  std::string bytes;
  {
    ScopedProcessSuspend suspend(child->process());
    ProcessSnapshotWin snapshot;
    EXPECT_TRUE(snapshot.Initialize(child->process(), ProcessSuspensionState::kSuspended, 0, 0));
    UUID report_id;
    report_id.InitializeWithNew();
    UUID client_id;
    client_id.InitializeWithNew();
    snapshot.SetReportID(report_id);
    snapshot.SetClientID(client_id);
    snapshot.SetProcessSimpleAnnotations(
        {{"prod", "Kestrel"}, {"ver", "1.2.3"}, {"channel", "canary"}, {"ptype", "renderer"}});
    MinidumpFileWriter writer;
    writer.BuildFromSnapshot(&snapshot);
    StringFile file;
    EXPECT_TRUE(writer.WriteEverything(&file));
    bytes = file.string();
  }
  child->Terminate(0);
  return bytes;
}

// Where the directory and records end: the program's writer puts every record before
// the memory contents, so damage is aimed at the part the parser interprets.
size_t StructuredEnd(const std::string& bytes) {
  StringFile file(bytes);
  MinidumpProcessReader reader;
  if (!reader.Initialize(&file)) return bytes.size();
  uint64_t end = bytes.size();
  for (const auto& range : reader.MemoryRanges()) end = std::min<uint64_t>(end, range.Memory.Rva);
  for (const auto& thread : reader.Threads()) {
    if (thread.raw.Stack.Memory.DataSize) end = std::min<uint64_t>(end, thread.raw.Stack.Memory.Rva);
  }
  return static_cast<size_t>(std::max<uint64_t>(end, 64));
}

std::string Mutate(const std::string& seed, size_t structured_end, std::mt19937* random) {
  std::string bytes = seed;
  auto pick = [&](size_t limit) {
    return std::uniform_int_distribution<size_t>(0, limit - 1)(*random);
  };
  const uint32_t interesting[] = {0, 1, 2, 3, 4, 7, 8, 12, 0x7F, 0x80, 0xFF, 0xFFFF,
                                  0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE,
                                  static_cast<uint32_t>(seed.size()),
                                  static_cast<uint32_t>(seed.size() - 1),
                                  static_cast<uint32_t>(seed.size() + 1)};
  switch (pick(5)) {
    case 0: {  // flip a few bits
      const size_t flips = 1 + pick(8);
      for (size_t i = 0; i < flips; ++i) {
        bytes[pick(structured_end)] ^= static_cast<char>(1u << pick(8));
      }
      break;
    }
    case 1: {  // an aligned word becomes a boundary value
      uint32_t value = interesting[pick(std::size(interesting))];
      size_t at = pick(structured_end / 4) * 4;
      if (at + 4 <= bytes.size()) memcpy(&bytes[at], &value, 4);
      break;
    }
    case 2: {  // a stream's size or offset changes
      MinidumpHeader header;
      memcpy(&header, bytes.data(), sizeof(header));
      if (header.NumberOfStreams == 0) break;
      size_t entry = header.StreamDirectoryRva + 12 * pick(header.NumberOfStreams);
      size_t field = entry + 4 + 4 * pick(2);
      if (field + 4 > bytes.size()) break;
      uint32_t value;
      memcpy(&value, &bytes[field], 4);
      switch (pick(3)) {
        case 0: value = interesting[pick(std::size(interesting))]; break;
        case 1: value += static_cast<uint32_t>(pick(25)) - 12; break;
        default: value = static_cast<uint32_t>((*random)()); break;
      }
      memcpy(&bytes[field], &value, 4);
      break;
    }
    case 3:  // truncated
      bytes.resize(pick(bytes.size()));
      break;
    default: {  // a run of random bytes
      size_t at = pick(structured_end);
      size_t length = std::min<size_t>(1 + pick(32), bytes.size() - at);
      for (size_t i = 0; i < length; ++i) bytes[at + i] = static_cast<char>((*random)());
      break;
    }
  }
  return bytes;
}

// `records_first`: the dump keeps its records before the memory contents, as the
// program's writer lays it out; damage then goes to the records.
void Hammer(const std::string& seed, int copies, uint32_t random_seed, bool records_first) {
  ASSERT_FALSE(seed.empty());
  {
    CheckingReader reader(seed);
    MinidumpProcessReader dump;
    ASSERT_TRUE(dump.Initialize(&reader)) << "the undamaged dump must be readable";
  }
  const size_t structured_end = records_first ? StructuredEnd(seed) : seed.size();
  std::mt19937 random(random_seed);
  int accepted = 0;
  for (int i = 0; i < copies; ++i) {
    const std::string bytes = Mutate(seed, structured_end, &random);
    CheckingReader reader(bytes);
    MinidumpProcessReader dump;
    if (dump.Initialize(&reader)) ++accepted;
    ASSERT_EQ(reader.out_of_range(), 0) << "copy " << i;
    // Tables are read once and every string is charged to a budget of the file's
    // size, so the reader never copies out much more than the file holds.
    ASSERT_LE(reader.bytes_read(), 2 * bytes.size() + 4096) << "copy " << i;
  }
  // Some damage lands where the reader does not look (padding, unused fields).
  std::cout << "structured part " << structured_end << " of " << seed.size() << " bytes; "
            << accepted << " of " << copies << " damaged copies were still readable\n";
  EXPECT_LT(accepted, copies);
}

TEST(MinidumpReaderRobustnessTest, DamagedCopiesOfAHandBuiltDump) {
  kestrel_test::LogCapture log;  // thousands of refusals; keep them out of the output
  Hammer(test::MinidumpTestBuilder::CompleteDump(), 3000, 20240601, false);
}

TEST(MinidumpReaderRobustnessTest, DamagedCopiesOfARealProcessDump) {
  const std::string seed = RealProcessDump();
  {
    StringFile file(seed);
    MinidumpProcessReader dump;
    ASSERT_TRUE(dump.Initialize(&file));
    EXPECT_GT(dump.Modules().size(), 3u);
    EXPECT_GE(dump.Threads().size(), 1u);
    EXPECT_EQ(dump.SimpleAnnotations().at("ptype"), "renderer");
  }
  kestrel_test::LogCapture log;
  Hammer(seed, 2000, 7, true);
}

}  // namespace
}  // namespace faultbay
