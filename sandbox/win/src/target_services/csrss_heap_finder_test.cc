// The CSRSS heap test on constructed headers. Wine has no CSRSS and no ALPC ports, so
// no real process heap under Wine carries these marks; the headers here are built the
// way such a heap's header lies in memory.
#include "sandbox/win/src/target_services/csrss_heap_finder.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace sandbox {
namespace {

// A heap header: its marks at their offsets, the self pointer its own address.
struct alignas(16) FakeHeap {
  uint8_t bytes[kCsrssHeapHeaderBytes] = {};

  FakeHeap() {
    Put<uint32_t>(kHeapSegmentSignatureOffset, kHeapSegmentSignature);
    Put<uint64_t>(kHeapSelfPointerOffset, reinterpret_cast<uintptr_t>(bytes));
    Put<uint32_t>(kHeapFlagsOffset, 0x8000 | 0x2);  // other flag bits do not matter
    Put<uint32_t>(kHeapSignatureOffset, kHeapSignature);
  }
  template <typename T>
  void Put(size_t offset, T value) {
    memcpy(bytes + offset, &value, sizeof(value));
  }
};

TEST(CsrssHeapFinderTest, EveryMarkCounts) {
  struct Case {
    const char* what;
    size_t offset;  // 0: the header as made
    uint64_t value;
    size_t width;
    bool csrss;
  };
  const Case kCases[] = {
      {"all marks", 0, 0, 0, true},
      {"no segment signature", kHeapSegmentSignatureOffset, 0xFFEEFFEF, 4, false},
      {"a pointer elsewhere", kHeapSelfPointerOffset, 0x10000, 8, false},
      {"no heap signature", kHeapSignatureOffset, 0xFFEEFFEE, 4, false},
      {"flags 0x9000", kHeapFlagsOffset, 0x9000, 4, false},
      {"flags 0x0000", kHeapFlagsOffset, 0x0002, 4, false},
      {"flags 0xF000", kHeapFlagsOffset, 0xF000, 4, false},
      {"flags 0x8FFF", kHeapFlagsOffset, 0x8FFF, 4, true},
      {"flags 0xFFFF8000", kHeapFlagsOffset, 0xFFFF8000, 4, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeHeap heap;
    if (c.width == 4) heap.Put<uint32_t>(c.offset, static_cast<uint32_t>(c.value));
    if (c.width == 8) heap.Put<uint64_t>(c.offset, c.value);
    EXPECT_EQ(IsCsrssHeapHeader(heap.bytes, reinterpret_cast<uintptr_t>(heap.bytes)), c.csrss);
  }
  // The self pointer must be the address the header was read from.
  FakeHeap heap;
  EXPECT_FALSE(IsCsrssHeapHeader(heap.bytes, reinterpret_cast<uintptr_t>(heap.bytes) + 16));
}

TEST(CsrssHeapFinderTest, OnlyASingleCandidateIsFound) {
  FakeHeap first;
  FakeHeap second;
  FakeHeap plain;
  plain.Put<uint32_t>(kHeapSignatureOffset, 0);
  FakeHeap other_flags;
  other_flags.Put<uint32_t>(kHeapFlagsOffset, 0x1000);
  // A copy of `first` elsewhere: its self pointer names `first`, not itself.
  FakeHeap copy = first;
  struct Case {
    const char* what;
    std::vector<const void*> heaps;
    std::optional<size_t> found;
  };
  const Case kCases[] = {
      {"none", {}, std::nullopt},
      {"only plain heaps", {plain.bytes, other_flags.bytes}, std::nullopt},
      {"one among others", {plain.bytes, other_flags.bytes, second.bytes}, 2},
      {"first place", {first.bytes, plain.bytes}, 0},
      {"a copied header is no heap", {copy.bytes, plain.bytes}, std::nullopt},
      {"two candidates", {first.bytes, plain.bytes, second.bytes}, std::nullopt},
      {"null entries are skipped", {nullptr, first.bytes}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FindCsrssHeap(c.heaps.data(), c.heaps.size()), c.found);
  }
}

}  // namespace
}  // namespace sandbox
