// DumpMemory: the memory that a dump captured of its process, read back by address.
//
//   DumpMemory memory(&source);
//   memory.AddRanges(dump.MemoryRanges());
//   for (const auto& thread : dump.Threads()) memory.AddRange(thread.raw.Stack);
//   uint64_t value;
//   if (memory.Read(rsp, &value, sizeof(value))) ...
//
// The dump is outside input: a range whose bytes do not lie inside the file is left
// out, and every read is checked against the ranges before it touches the file. Reads
// draw on a budget (a count of reads), so that a walk over a damaged dump ends; once it
// is spent every read fails and exhausted() says so. Ranges of at most
// kCachedRangeLimit bytes are read from the file once and kept.
#ifndef FAULTBAY_TRIAGE_DUMP_MEMORY_H_
#define FAULTBAY_TRIAGE_DUMP_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/snapshot/minidump/minidump_file_source.h"

namespace faultbay {

class DumpMemory {
 public:
  static constexpr uint64_t kCachedRangeLimit = 16 * 1024 * 1024;
  static constexpr uint64_t kCacheTotalLimit = 256 * 1024 * 1024;
  static constexpr uint64_t kDefaultReadBudget = 2'000'000;

  // `source` is not owned and must outlive this object.
  explicit DumpMemory(MinidumpFileSource* source, uint64_t read_budget = kDefaultReadBudget);
  DumpMemory(const DumpMemory&) = delete;
  DumpMemory& operator=(const DumpMemory&) = delete;

  // Adds one captured range; false (and nothing added) when its bytes are not inside the
  // file or its address range wraps.
  bool AddRange(const MinidumpMemoryDescriptor& range);
  void AddRanges(const std::vector<MinidumpMemoryDescriptor>& ranges);

  // Reads exactly `size` bytes at `address`; the bytes may span adjacent ranges. False
  // when any byte was not captured, the file read failed or the budget is spent.
  [[nodiscard]] bool Read(uint64_t address, void* data, size_t size);
  // True when [address, address + size) was captured (no read, no budget).
  bool Contains(uint64_t address, uint64_t size) const;

  bool exhausted() const { return budget_ == 0; }
  size_t range_count() const { return ranges_.size(); }

 private:
  struct Range {
    uint64_t start;
    uint64_t size;
    uint64_t file_offset;
    bool cached = false;
    bool cache_failed = false;
    std::string bytes;
  };
  // The range holding `address`, or null.
  Range* Find(uint64_t address);
  const Range* Find(uint64_t address) const;
  void Sort();

  MinidumpFileSource* source_;
  uint64_t budget_;
  uint64_t cached_total_ = 0;
  bool sorted_ = true;
  std::vector<Range> ranges_;
};

}  // namespace faultbay

#endif  // FAULTBAY_TRIAGE_DUMP_MEMORY_H_
