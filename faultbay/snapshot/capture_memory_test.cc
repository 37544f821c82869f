// CaptureMemory's choice of windows, on fixed register values and a fake memory.
#include "faultbay/snapshot/capture_memory.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "faultbay/snapshot/cpu_context.h"
#include "faultbay/snapshot/memory_snapshot.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

// Everything readable except [hole_base, hole_base + hole_size); records what it is
// offered.
class FakeDelegate : public CaptureMemory::Delegate {
 public:
  explicit FakeDelegate(bool is_64_bit) : is_64_bit_(is_64_bit) {}
  bool Is64Bit() const override { return is_64_bit_; }
  bool ReadMemory(uint64_t address, size_t size, void* buffer) const override {
    // A read succeeds only when a block was stored at exactly this address with exactly this size,
    // so a test must store a scanned range as one block. An address with nothing stored serves as
    // unreadable memory.
    auto it = memory.find(address);
    if (it == memory.end() || it->second.size() != size) return false;
    memcpy(buffer, it->second.data(), size);
    return true;
  }
  std::vector<AddressRange> GetReadableRanges(const AddressRange& range) const override {
    const uint64_t end = range.base + range.size;
    const uint64_t hole_end = hole_base + hole_size;
    // Both intervals are half-open, so a range that ends at hole_base or starts at hole_end merely
    // touches the hole and comes back whole.
    if (hole_size == 0 || end <= hole_base || range.base >= hole_end) return {range};
    std::vector<AddressRange> result;
    // The part below the hole goes in first, which keeps the result ascending. A range that lies
    // wholly inside the hole gives an empty list.
    if (range.base < hole_base) result.push_back({range.base, hole_base - range.base});
    if (end > hole_end) result.push_back({hole_end, end - hole_end});
    return result;
  }
  void AppendNewRange(const AddressRange& range) override { offered.push_back(range); }

  uint64_t hole_base = 0;
  uint64_t hole_size = 0;
  std::map<uint64_t, std::vector<uint8_t>> memory;
  std::vector<AddressRange> offered;

 private:
  bool is_64_bit_;
};

// Supplies just an address and a size. Its Read fails, so the words that a scan finds can come
// only from the delegate's ReadMemory.
class FixedMemory : public MemorySnapshot {
 public:
  FixedMemory(uint64_t address, size_t size) : address_(address), size_(size) {}
  uint64_t Address() const override { return address_; }
  size_t Size() const override { return size_; }
  bool Read(Delegate*) const override { return false; }
  std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot*) const override {
    return nullptr;
  }

 private:
  uint64_t address_;
  size_t size_;
};

TEST(CaptureMemoryTest, RegisterOrderX86_64) {
  CPUContextX86_64 registers = {};
  // Listed in the expected capture order, so an index is both the register's value and its
  // position among the offered windows.
  uint64_t* fields[] = {&registers.rip, &registers.rax, &registers.rbx, &registers.rcx,
                        &registers.rdx, &registers.rdi, &registers.rsi, &registers.rbp,
                        &registers.r8,  &registers.r9,  &registers.r10, &registers.r11,
                        &registers.r12, &registers.r13, &registers.r14, &registers.r15};
  // Values 1 MiB apart keep the 512-byte windows disjoint, so a base identifies its register: rip
  // gets 0x100000 and its window starts at 0xFFF80.
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = 0x100000 * (i + 1);
  registers.rsp = 0x7000000;  // never used
  CPUContext context;
  context.architecture = kCPUArchitectureX86_64;
  context.x86_64 = &registers;
  FakeDelegate delegate(true);
  CaptureMemory::CaptureAroundRegisters(context, &delegate);
  // ASSERT, because the loop below indexes offered and must not run past a shorter list.
  ASSERT_EQ(delegate.offered.size(), std::size(fields));
  for (size_t i = 0; i < std::size(fields); ++i) {
    EXPECT_EQ(delegate.offered[i].base, 0x100000 * (i + 1) - 128);
    EXPECT_EQ(delegate.offered[i].size, 512u);
  }
}

TEST(CaptureMemoryTest, RegisterOrderX86) {
  CPUContextX86 registers = {};
  uint32_t* fields[] = {&registers.eip, &registers.eax, &registers.ebx, &registers.ecx,
                        &registers.edx, &registers.edi, &registers.esi, &registers.ebp};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = 0x100000 * (i + 1);
  // This is also the value that esi gets, as the seventh field. A window for esp would therefore
  // show as a ninth entry, not as an unfamiliar base.
  registers.esp = 0x700000;
  CPUContext context;
  context.architecture = kCPUArchitectureX86;
  context.x86 = &registers;
  FakeDelegate delegate(false);
  CaptureMemory::CaptureAroundRegisters(context, &delegate);
  ASSERT_EQ(delegate.offered.size(), std::size(fields));
  for (size_t i = 0; i < std::size(fields); ++i) {
    EXPECT_EQ(delegate.offered[i].base, 0x100000 * (i + 1) - 128);
  }
}

// Walks both limits in both bitnesses. The value is judged, not its window: 0x10000 is accepted
// although its window begins at 0xFF80. The upper limit moves with the bitness, to 0xFFFF0000 for
// a 32-bit process.
TEST(CaptureMemoryTest, ValuesThatCannotBeAddresses) {
  struct Case {
    uint64_t value;
    bool is_64_bit;
    bool captured;
  } cases[] = {
      {0, true, false},
      {0xFFF0, true, false},
      {0xFFFF, true, false},
      {0x10000, true, true},
      {0xFFFFFFFFFFFEFFFFull, true, true},
      {0xFFFFFFFFFFFF0000ull, true, false},
      {0xFFFFFFFFFFFFFFFFull, true, false},
      {0xFFFEFFFF, false, true},
      {0xFFFF0000, false, false},
      {0x10000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    FakeDelegate delegate(c.is_64_bit);
    CaptureMemory::CaptureWindowAround(c.value, &delegate);
    EXPECT_EQ(delegate.offered.size(), c.captured ? 1u : 0u);
  }
}

TEST(CaptureMemoryTest, WindowIsCutToItsReadableParts) {
  FakeDelegate delegate(true);
  // The value 0x200040 itself lies in the hole, yet its surroundings are still offered. The window
  // [0x1FFFC0, 0x2001C0) loses [0x200000, 0x200100), which leaves 64 bytes before the hole and 192
  // after it.
  delegate.hole_base = 0x200000;
  delegate.hole_size = 0x100;
  CaptureMemory::CaptureWindowAround(0x200000 + 0x40, &delegate);
  ASSERT_EQ(delegate.offered.size(), 2u);
  EXPECT_EQ(delegate.offered[0].base, 0x200000u + 0x40 - 128);
  EXPECT_EQ(delegate.offered[0].size, 128u - 0x40);
  EXPECT_EQ(delegate.offered[1].base, 0x200100u);
  EXPECT_EQ(delegate.offered[1].size, 0x40u + 384 - 0x100);
}

TEST(CaptureMemoryTest, PointersInARange) {
  FakeDelegate delegate(true);
  std::vector<uint8_t> words(4 * 8);
  // The second word is below 0x10000 and the last is in the top 64 KiB, so two of the four words
  // give windows, in the order of the words.
  const uint64_t values[] = {0x300000, 5, 0x400000, 0xFFFFFFFFFFFFFFF0ull};
  memcpy(words.data(), values, sizeof(values));
  delegate.memory[0x50000] = words;
  CaptureMemory::CaptureAroundPointers(FixedMemory(0x50000, words.size()), &delegate);
  ASSERT_EQ(delegate.offered.size(), 2u);
  EXPECT_EQ(delegate.offered[0].base, 0x300000u - 128);
  EXPECT_EQ(delegate.offered[1].base, 0x400000u - 128);

  // Four-byte words for a 32-bit process.
  FakeDelegate narrow(false);
  // Three words make 12 bytes, a multiple of four but not of eight, so this range is valid only
  // because the delegate is 32-bit.
  const uint32_t narrow_values[] = {0x300000, 0x12, 0x500000};
  std::vector<uint8_t> narrow_words(sizeof(narrow_values));
  memcpy(narrow_words.data(), narrow_values, sizeof(narrow_values));
  narrow.memory[0x60000] = narrow_words;
  CaptureMemory::CaptureAroundPointers(FixedMemory(0x60000, narrow_words.size()), &narrow);
  ASSERT_EQ(narrow.offered.size(), 2u);
  EXPECT_EQ(narrow.offered[1].base, 0x500000u - 128);
}

// A stack of pointers, each to readable memory, offered to a delegate that keeps a
// given number of windows: the scan reads no further piece and looks up no further
// word once the budget is spent, and a stack larger than one piece is read in pieces.
TEST(CaptureMemoryTest, PointerScanStopsWhenTheBudgetIsSpent) {
  // Makes up its memory instead of storing it, and counts reads and lookups. The counters are
  // mutable because the interface declares both methods const.
  class BudgetDelegate final : public CaptureMemory::Delegate {
   public:
    bool Is64Bit() const override { return true; }
    bool ReadMemory(uint64_t address, size_t size, void* buffer) const override {
      ++reads;
      largest_read = std::max(largest_read, size);
      auto* words = static_cast<uint64_t*>(buffer);
      // Each word depends on its address, so no two words repeat. Neighbours are 8 * 64 = 512
      // bytes apart, one window width. The first word, at 0x100000, is 0x14000000, far from both
      // limits, so every scanned word costs exactly one lookup.
      for (size_t i = 0; i < size / 8; ++i) words[i] = 0x10000000 + (address + i * 8) * 64;
      return true;
    }
    std::vector<AddressRange> GetReadableRanges(const AddressRange& range) const override {
      ++lookups;
      return {range};
    }
    void AppendNewRange(const AddressRange&) override {
      // Stopping at zero matters: a negative budget would make BudgetSpent false again.
      if (budget > 0) --budget;
    }
    bool BudgetSpent() const override { return budget == 0; }

    int budget = 0;
    mutable int reads = 0;
    mutable int lookups = 0;
    mutable size_t largest_read = 0;
  };
  struct Case {
    const char* name;
    int budget;
    int reads;
    int lookups;
  } const kCases[] = {
      {"spent within the first piece", 100, 1, 100},
      // 64 KiB pieces of 8192 words: the budget lasts into the second piece.
      {"spent within the second piece", 9000, 2, 9000},
      {"never spent", 1000000, 4, 4 * 8192},
      {"spent before the scan", 0, 0, 0},
  };
  // A budget of 9000 takes the 8192 words of the first piece and 808 of the second, hence two
  // reads. The 256 KiB range holds four pieces, which an ample budget reads in full, and a budget
  // of zero prevents even the first read.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BudgetDelegate delegate;
    delegate.budget = c.budget;
    CaptureMemory::CaptureAroundPointers(FixedMemory(0x100000, 256 * 1024), &delegate);
    EXPECT_EQ(delegate.reads, c.reads);
    EXPECT_EQ(delegate.lookups, c.lookups);
    EXPECT_LE(delegate.largest_read, 64u * 1024);
  }
}

TEST(CaptureMemoryTest, BadRanges) {
  kestrel_test::LogCapture log;
  FakeDelegate delegate(true);
  // The first range has a bad address, 4 past a multiple of 8, and the second a bad size, so each
  // condition is tested alone.
  CaptureMemory::CaptureAroundPointers(FixedMemory(0x50004, 16), &delegate);
  CaptureMemory::CaptureAroundPointers(FixedMemory(0x50000, 12), &delegate);
  EXPECT_EQ(log.Count("unaligned range"), 2);
  // Aligned, but nothing is stored there: the failed read is logged once and no window is offered.
  CaptureMemory::CaptureAroundPointers(FixedMemory(0x70000, 16), &delegate);
  EXPECT_EQ(log.Count("ReadMemory"), 1);
  EXPECT_TRUE(delegate.offered.empty());
}

}  // namespace
}  // namespace faultbay
