// Tests of the segment allocator over ordinary memory and over files, including
// segments damaged on purpose and several processes sharing one file.
#include "base/metrics/persistent_memory_allocator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/metrics/file_segment_allocator_win.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "test/child_process.h"
#include "test/log_capture.h"

namespace base {
namespace {

// Checks a segment allocator over plain memory and over files, comparing what its methods return
// with the raw bytes they leave at known offsets. The in-memory tests build an allocator over a
// zeroed Buffer and drive it from Allocate through PublishBlock to an Iterator. For damage, a
// first allocator lays out a good segment, the test overwrites a header field, and a second
// allocator is opened on the result. The file tests pass a path to child processes, whose exit
// code tells which step failed (0 is success), and then read the file back through a fresh
// allocator.
constexpr uint32_t kTestType = 0x1234;
// Has to match the wording of the logged ERROR record, since the tests count its occurrences in
// the captured log to prove that corruption is reported once.
constexpr char kCorruptionText[] = "Corruption detected in shared-memory segment.";

// Zero-filled, 8-aligned memory for a segment.
struct Buffer {
  // Rounds down to whole 8-byte words, and size() reports the rounded value, so an allocator is
  // told no more than the storage holds. The uint64_t elements provide the alignment that the
  // SegmentAllocator constructor insists on.
  explicit Buffer(size_t size) : words(size / 8, 0) {}
  void* data() { return words.data(); }
  char* bytes() { return reinterpret_cast<char*>(words.data()); }
  size_t size() const { return words.size() * 8; }
  SegmentHeader* header() { return reinterpret_cast<SegmentHeader*>(words.data()); }
  // Plain pointer arithmetic without BlockAt's validation, which lets tests inspect wasted tails
  // and damage headers. The caller must pass an offset with a whole 16-byte header inside the
  // buffer.
  BlockHeader* block(uint32_t ref) { return reinterpret_cast<BlockHeader*>(bytes() + ref); }
  std::vector<uint64_t> words;
};

using kestrel_test::LogCapture;

TEST(SegmentAllocatorTest, InitialisesZeroFilledSegment) {
  Buffer buffer(1 << 20);
  SegmentAllocator allocator(buffer.data(), buffer.size(), 0, 0x1122334455667788ull,
                             "TestSegment", SegmentAllocator::kReadWrite);
  const SegmentHeader* h = buffer.header();
  EXPECT_EQ(h->cookie, 0x408305DCu);
  EXPECT_EQ(h->size, 1u << 20);
  // The constructor got page_size 0, meaning no paging, and the stored value is then the segment
  // size itself.
  EXPECT_EQ(h->page_size, 1u << 20);
  EXPECT_EQ(h->version, 3u);
  EXPECT_EQ(h->id, 0x1122334455667788ull);
  EXPECT_EQ(h->memory_state, 1);
  EXPECT_EQ(h->flags, 0u);
  // An empty list is the queue head pointing at itself: both the tail pointer and queue.next hold
  // 48, the head's own offset.
  EXPECT_EQ(h->tail_ptr, 48u);
  EXPECT_EQ(h->queue.size, 16u);
  EXPECT_EQ(h->queue.cookie, 1u);
  EXPECT_EQ(h->queue.type_id, 0u);
  EXPECT_EQ(h->queue.next, 48u);
  // "TestSegment" + terminator = 12 bytes: a 32-byte block right after the header.
  EXPECT_EQ(h->name, 64u);
  // 12 name bytes plus the 16-byte header make 28, rounded up to 32. The name's characters
  // therefore start at 64 + 16 = 80, and the next block would go to 96.
  EXPECT_EQ(h->free_ptr, 64u + 32u);
  EXPECT_EQ(buffer.block(64)->cookie, SegmentAllocator::kBlockCookieAllocated);
  EXPECT_EQ(buffer.block(64)->type_id, 0u);
  EXPECT_EQ(std::string(buffer.bytes() + 80), "TestSegment");
  EXPECT_EQ(allocator.Name(), "TestSegment");
  EXPECT_EQ(allocator.Id(), 0x1122334455667788ull);
  EXPECT_FALSE(allocator.IsCorrupt());
  EXPECT_FALSE(allocator.IsFull());

  // A second allocator over the same memory sees the same segment and keeps its
  // name and id, whatever it is given.
  SegmentAllocator again(buffer.data(), buffer.size(), 0, 7, "Other",
                         SegmentAllocator::kReadWrite);
  EXPECT_EQ(again.Name(), "TestSegment");
  EXPECT_EQ(again.Id(), 0x1122334455667788ull);
  EXPECT_FALSE(again.IsCorrupt());
}

// The cookie is still 0, but another header field is not, so the memory is neither untouched nor a
// finished segment. Initialisation goes ahead, yet the result is flagged corrupt.
TEST(SegmentAllocatorTest, NonZeroUninitialisedHeaderIsInitialisedButCorrupt) {
  LogCapture log;
  Buffer buffer(4096);
  buffer.header()->free_ptr = 1024;
  SegmentAllocator allocator(buffer.data(), buffer.size(), 0, 0, "Name",
                             SegmentAllocator::kReadWrite);
  EXPECT_TRUE(allocator.IsCorrupt());
  EXPECT_EQ(buffer.header()->cookie, SegmentAllocator::kSegmentCookie);
  EXPECT_EQ(buffer.header()->free_ptr, 1024u);  // a racing writer's value stays
  EXPECT_EQ(buffer.header()->flags & SegmentAllocator::kFlagCorrupt,
            SegmentAllocator::kFlagCorrupt);
  EXPECT_EQ(allocator.Allocate(8, kTestType), 0u);
  // The refused Allocate adds no second record; the one from construction is all there is.
  EXPECT_EQ(log.Count(kCorruptionText), 1);
}

// A block is the request plus 16 header bytes, rounded up to a multiple of 8: 8 gives 24, 9 gives
// 25 and so 32, 100 gives 116 and so 120. A request of 0 is refused rather than rounded up to the
// smallest block.
TEST(SegmentAllocatorTest, BlockSizesTable) {
  struct Case {
    size_t request;
    uint32_t block_size;  // 0: refused
  } cases[] = {
      {0, 0}, {1, 24}, {7, 24}, {8, 24}, {9, 32}, {16, 32}, {17, 40}, {100, 120},
      {SegmentAllocator::kMaxAllocationSize + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // A fresh segment for each case, so that every request starts from the same free pointer and
    // no case depends on the one before.
    Buffer buffer(1 << 16);
    SegmentAllocator allocator(buffer.data(), buffer.size(), 0, 0, "",
                               SegmentAllocator::kReadWrite);
    uint32_t before = buffer.header()->free_ptr;
    SegmentAllocator::Ref ref = allocator.Allocate(c.request, kTestType);
    if (c.block_size == 0) {
      EXPECT_EQ(ref, 0u);
      // A refused request must not consume space.
      EXPECT_EQ(buffer.header()->free_ptr, before);
      continue;
    }
    // Stops the test on a mismatch, because the lines below use ref as a raw offset into the
    // buffer.
    ASSERT_EQ(ref, before);
    EXPECT_EQ(buffer.block(ref)->size, c.block_size);
    EXPECT_EQ(buffer.block(ref)->cookie, SegmentAllocator::kBlockCookieAllocated);
    EXPECT_EQ(buffer.block(ref)->type_id, kTestType);
    EXPECT_EQ(buffer.block(ref)->next, 0u);
    // Usable size counts the rounding too: a request of 9 yields a 32-byte block with 16 usable
    // bytes.
    EXPECT_EQ(allocator.UsableSize(ref), c.block_size - 16u);
    EXPECT_EQ(buffer.header()->free_ptr, before + c.block_size);
    // The data is zero-filled and at the 8-aligned address after the header.
    char* data = allocator.BlockAt<char>(ref, kTestType, c.request);
    ASSERT_EQ(data, buffer.bytes() + ref + 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 8, 0u);
    EXPECT_EQ(allocator.RefForData(data, kTestType), ref);
  }
}

// Blocks may not cross a page boundary, so what is left of a page decides between three outcomes:
// place the block and keep the rest, let the block swallow a rest too small for another one, or
// skip the tail and start on the next page.
TEST(SegmentAllocatorTest, PageTailsTable) {
  // Pages of 256 bytes; the first block starts at 64.
  struct Case {
    const char* name;
    size_t first;           // size of a first allocation
    size_t second;          // size of the one under test
    uint32_t second_ref;    // where it lands
    uint32_t second_block;  // and its block size
    // Offset of the header written over a skipped tail. In the last case 232 + 24 = 256, so the
    // wasted block ends exactly at the page boundary.
    uint32_t wasted_at;     // a skipped tail, or 0
  } cases[] = {
      // 64 + 144 = 208: 48 bytes left, a 24-byte block leaves 24 > 23: no absorption.
      {"fits, rest kept", 128, 8, 208, 24, 0},
      // 64 + 152 = 216: 40 bytes left; a 24-byte block would leave 16: takes all 40.
      {"small rest absorbed", 136, 8, 216, 40, 0},
      // 64 + 168 = 232: 24 left, a 32-byte block does not fit: tail skipped.
      {"tail skipped", 152, 16, 256, 32, 232},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buffer(4096);
    SegmentAllocator allocator(buffer.data(), buffer.size(), 256, 0, "",
                               SegmentAllocator::kReadWrite);
    // The first block has to start at 64 for the offsets in the table to hold. With an empty name,
    // no name block comes before it.
    ASSERT_EQ(allocator.Allocate(c.first, kTestType), 64u);
    SegmentAllocator::Ref ref = allocator.Allocate(c.second, kTestType);
    EXPECT_EQ(ref, c.second_ref);
    EXPECT_EQ(buffer.block(ref)->size, c.second_block);
    if (c.wasted_at) {
      EXPECT_EQ(buffer.block(c.wasted_at)->cookie, SegmentAllocator::kBlockCookieWasted);
      EXPECT_EQ(buffer.block(c.wasted_at)->size, 256u - c.wasted_at);
      // Even the loosest lookup, any type and no minimum size, does not return a wasted tail.
      // Hitting one is a plain miss and not corruption, as the check below confirms.
      EXPECT_EQ(allocator.BlockAt(c.wasted_at, SegmentAllocator::kTypeIdAny, 0), nullptr);
    }
    EXPECT_FALSE(allocator.IsCorrupt());
  }
  // A block larger than a page is refused.
  Buffer buffer(4096);
  SegmentAllocator allocator(buffer.data(), buffer.size(), 256, 0, "",
                             SegmentAllocator::kReadWrite);
  // 241 + 16 = 257 rounds up to 264, more than a page. 240 + 16 = 256 is exactly one page, the
  // largest block possible here, and it needs a page of its own because the first one already
  // holds the segment header.
  EXPECT_EQ(allocator.Allocate(241, kTestType), 0u);
  EXPECT_NE(allocator.Allocate(240, kTestType), 0u);
}

TEST(SegmentAllocatorTest, FullSegment) {
  Buffer buffer(1024);
  SegmentAllocator allocator(buffer.data(), buffer.size(), 0, 0, "",
                             SegmentAllocator::kReadWrite);
  int count = 0;
  while (allocator.Allocate(40, kTestType) != 0) ++count;
  // Each block takes 40 + 16 = 56 bytes, and 960 bytes follow the header: 17 blocks use 952 of
  // them.
  EXPECT_EQ(count, (1024 - 64) / 56);
  EXPECT_TRUE(allocator.IsFull());
  EXPECT_FALSE(allocator.IsCorrupt());
  // An exact comparison, so it also proves that running out of space does not set the corrupt bit
  // in the segment.
  EXPECT_EQ(buffer.header()->flags, SegmentAllocator::kFlagFull);
  // The 8 bytes left hold no block.
  EXPECT_EQ(allocator.Allocate(1, kTestType), 0u);
}

TEST(SegmentAllocatorTest, FreePointerBeyondTheSizeMeansFull) {
  // A free pointer past the end is what a file cut short after it was written
  // looks like: the segment is full, not damaged.
  Buffer buffer(4096);
  {
    // Lays out a valid header and goes out of scope before the free pointer is changed, so the
    // next allocator meets an existing segment with a single odd field.
    SegmentAllocator writer(buffer.data(), buffer.size(), 0, 0, "",
                            SegmentAllocator::kReadWrite);
  }
  // A multiple of 8, so only its range is wrong. It is also so close to the 32-bit limit that
  // adding a 32-byte block would wrap round to 0x18, which looks like a small offset; the
  // allocator must report full all the same.
  buffer.header()->free_ptr = 0xFFFFFFF8u;
  SegmentAllocator allocator(buffer.data(), buffer.size(), 0, 0, "",
                             SegmentAllocator::kReadWrite);
  EXPECT_EQ(allocator.Allocate(16, kTestType), 0u);
  EXPECT_TRUE(allocator.IsFull());
  EXPECT_FALSE(allocator.IsCorrupt());
  SegmentAllocator::Iterator it(&allocator);
  uint32_t type = 0;
  EXPECT_EQ(it.NextPublished(&type), 0u);
}

TEST(SegmentAllocatorTest, BlockAtValidationTable) {
  Buffer buffer(4096);
  SegmentAllocator allocator(buffer.data(), buffer.size(), 0, 0, "",
                             SegmentAllocator::kReadWrite);
  // 32 + 16 = 48 bytes, so the block covers 64 to 112. The "free space" case, ref + 48, is then
  // the first byte after it, and "too small" asks for one byte more than the 32 usable ones.
  SegmentAllocator::Ref ref = allocator.Allocate(32, kTestType);
  ASSERT_EQ(ref, 64u);
  struct Case {
    const char* name;
    SegmentAllocator::Ref ref;
    uint32_t type;
    size_t min_size;
    bool found;
  } cases[] = {
      {"exact", ref, kTestType, 32, true},
      {"any type", ref, SegmentAllocator::kTypeIdAny, 0, true},
      {"wrong type", ref, kTestType + 1, 0, false},
      {"too small", ref, kTestType, 33, false},
      {"misaligned", ref + 4, SegmentAllocator::kTypeIdAny, 0, false},
      {"null", 0, SegmentAllocator::kTypeIdAny, 0, false},
      {"inside header", 48, SegmentAllocator::kTypeIdAny, 0, false},
      {"free space", ref + 48, SegmentAllocator::kTypeIdAny, 0, false},
      {"past end", 8192, SegmentAllocator::kTypeIdAny, 0, false},
      {"huge minimum", ref, SegmentAllocator::kTypeIdAny, 0xFFFFFFF0u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "huge minimum" case guards the size arithmetic: 0xFFFFFFF0 plus the 16-byte header is
    // 2^32, which is 0 in 32 bits and would make any block look large enough.
    EXPECT_EQ(allocator.BlockAt(c.ref, c.type, c.min_size) != nullptr, c.found);
  }
  // A wrong Ref, type or size from the caller is only a failed lookup. It must not condemn a
  // segment whose own contents are consistent.
  EXPECT_FALSE(allocator.IsCorrupt());
}

TEST(SegmentAllocatorTest, SwapType) {
  Buffer buffer(4096);
  SegmentAllocator allocator(buffer.data(), buffer.size(), 0, 0, "",
                             SegmentAllocator::kReadWrite);
  SegmentAllocator::Ref ref = allocator.Allocate(16, kTestType);
  // Stays usable through all the type changes below, because blocks are not moved.
  uint32_t* data = allocator.BlockAt<uint32_t>(ref, kTestType, 16);
  ASSERT_NE(data, nullptr);
  data[0] = 0xAAAA;
  // The last of the four words in the 16 usable bytes, so checking it after a clear shows that the
  // zeroing reaches the end of the block.
  data[3] = 0xBBBB;
  EXPECT_FALSE(allocator.SwapType(ref, 2, kTestType + 1, false));  // wrong "from"
  EXPECT_TRUE(allocator.SwapType(ref, 2, kTestType, false));
  EXPECT_EQ(allocator.TypeOf(ref), 2u);
  // Without clear, only the type changes and the data survives.
  EXPECT_EQ(data[0], 0xAAAAu);
  EXPECT_TRUE(allocator.SwapType(ref, 3, 2, true));
  EXPECT_EQ(allocator.TypeOf(ref), 3u);
  EXPECT_EQ(data[0], 0u);
  EXPECT_EQ(data[3], 0u);
  // With the transitional value as the target, the block is cleared and simply stays in that
  // state.
  EXPECT_TRUE(allocator.SwapType(ref, SegmentAllocator::kTypeIdTransitioning, 3, true));
  EXPECT_EQ(allocator.TypeOf(ref), SegmentAllocator::kTypeIdTransitioning);
  // ref + 8 is aligned but points into the middle of the header. Read as a header, its cookie
  // would be the real block's next field, which is 0 as the block was not published.
  EXPECT_FALSE(allocator.SwapType(ref + 8, 1, 3, false));  // not a block
}

TEST(SegmentAllocatorTest, PublishAndIterate) {
  Buffer buffer(4096);
  SegmentAllocator allocator(buffer.data(), buffer.size(), 0, 0, "",
                             SegmentAllocator::kReadWrite);
  std::vector<SegmentAllocator::Ref> refs;
  for (uint32_t i = 0; i < 5; ++i) refs.push_back(allocator.Allocate(8, 100 + i));
  // Must not turn up in the walk below: allocation alone does not put a block in the list.
  SegmentAllocator::Ref hidden = allocator.Allocate(8, 99);  // never published
  (void)hidden;
  // Published out of allocation order; publishing twice changes nothing.
  for (int i : {3, 0, 4, 1, 2, 0, 3}) allocator.PublishBlock(refs[i]);
  // The last block to be published for the first time. The repeats of 0 and 3 after it do not move
  // the tail.
  EXPECT_EQ(buffer.header()->tail_ptr, refs[2]);

  SegmentAllocator::Iterator it(&allocator);
  std::vector<SegmentAllocator::Ref> seen;
  uint32_t type = 0;
  while (SegmentAllocator::Ref ref = it.NextPublished(&type)) {
    EXPECT_EQ(type, allocator.TypeOf(ref));
    seen.push_back(ref);
  }
  EXPECT_EQ(seen, (std::vector<SegmentAllocator::Ref>{refs[3], refs[0], refs[4], refs[1],
                                                     refs[2]}));
  // A block published after the walk reached the end is found by the next call.
  SegmentAllocator::Ref late = allocator.Allocate(8, 200);
  allocator.PublishBlock(late);
  // The iterator kept its position at the old last block, so it picks up the new link without a
  // Reset.
  EXPECT_EQ(it.NextPublished(&type), late);
  EXPECT_EQ(type, 200u);
  EXPECT_EQ(it.NextPublished(&type), 0u);
  it.Reset();
  // Type 104 was given to refs[4], third in the list, so the search passes over refs[3] and
  // refs[0]. The next call goes on from there, finds no other block of that type and returns 0.
  EXPECT_EQ(it.NextOfType(104), refs[4]);
  EXPECT_EQ(it.NextOfType(104), 0u);
}

TEST(SegmentAllocatorTest, ThreadsAllocateAndPublishConcurrently) {
  Buffer buffer(1 << 20);
  SegmentAllocator allocator(buffer.data(), buffer.size(), 0, 0, "",
                             SegmentAllocator::kReadWrite);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&allocator, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Requests cycle through 8 to 40 bytes, giving blocks of 24 to 56. Even at 56 each, 4000
        // blocks need 224,000 bytes, so the segment cannot fill up.
        SegmentAllocator::Ref ref = allocator.Allocate(8 + (i % 5) * 8, kTestType);
        // Ending early needs no report of its own: the block count after the join would fall
        // short.
        if (!ref) return;
        uint32_t* tag = allocator.BlockAt<uint32_t>(ref, kTestType, 8);
        // The data is filled in before PublishBlock, the order a writer must keep so that anyone
        // who finds the block in the list sees it complete.
        tag[0] = static_cast<uint32_t>(t);
        tag[1] = static_cast<uint32_t>(i);
        allocator.PublishBlock(ref);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::pair<uint32_t, uint32_t>> tags;
  SegmentAllocator::Iterator it(&allocator);
  int count = 0;
  while (SegmentAllocator::Ref ref = it.NextOfType(kTestType)) {
    const uint32_t* tag = allocator.BlockAt<uint32_t>(ref, kTestType, 8);
    ASSERT_NE(tag, nullptr);
    tags.insert({tag[0], tag[1]});
    ++count;
  }
  // The two checks work together: the count shows that no block is missing or returned extra, and
  // the set of distinct tags shows that no two blocks shared memory or were visited twice.
  EXPECT_EQ(count, kThreads * kPerThread);
  EXPECT_EQ(tags.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_FALSE(allocator.IsCorrupt());
}

// Damaged segments: none of them may crash; each is marked corrupt with one ERROR
// record, after which allocation fails and iteration ends.
TEST(SegmentAllocatorTest, MalformedSegmentsTable) {
  struct Case {
    const char* name;
    // Mode for reopening the damaged segment. The undamaged one is written in kReadWrite in every
    // case.
    SegmentAllocator::AccessMode mode;
    // Damages a well-formed segment with three published blocks at a, b, c.
    void (*damage)(Buffer& buffer, uint32_t a, uint32_t b, uint32_t c);
    // What reveals the damage: true = the constructor, false = use.
    bool at_construction;
  } cases[] = {
      {"bad cookie, read-only", SegmentAllocator::kReadOnly,
       [](Buffer& b, uint32_t, uint32_t, uint32_t) { b.header()->cookie = 0xDEADBEEF; }, true},
      {"bad cookie, existing only", SegmentAllocator::kReadWriteExisting,
       [](Buffer& b, uint32_t, uint32_t, uint32_t) { b.header()->cookie = 0xDEADBEEF; }, true},
      {"bad version", SegmentAllocator::kReadWrite,
       [](Buffer& b, uint32_t, uint32_t, uint32_t) { b.header()->version = 9; }, true},
      {"zero free pointer", SegmentAllocator::kReadWrite,
       [](Buffer& b, uint32_t, uint32_t, uint32_t) { b.header()->free_ptr = 0; }, true},
      {"size not a multiple of 8", SegmentAllocator::kReadWrite,
       [](Buffer& b, uint32_t, uint32_t, uint32_t) { b.header()->size = 1001; }, true},
      {"free pointer misaligned", SegmentAllocator::kReadWrite,
       [](Buffer& b, uint32_t, uint32_t, uint32_t) { b.header()->free_ptr += 3; }, false},
      {"free pointer inside the header", SegmentAllocator::kReadWrite,
       [](Buffer& b, uint32_t, uint32_t, uint32_t) { b.header()->free_ptr = 16; }, false},
      {"loop in the list", SegmentAllocator::kReadWrite,
       [](Buffer& b, uint32_t a, uint32_t, uint32_t c) { b.block(c)->next = a; }, false},
      {"loop in the list, read-only", SegmentAllocator::kReadOnly,
       [](Buffer& b, uint32_t a, uint32_t, uint32_t c) { b.block(c)->next = a; }, false},
      {"block runs past the end", SegmentAllocator::kReadWrite,
       [](Buffer& b, uint32_t, uint32_t x, uint32_t) { b.block(x)->size = 0x10000; }, false},
      {"link to a non-block", SegmentAllocator::kReadOnly,
       [](Buffer& b, uint32_t, uint32_t x, uint32_t) { b.block(x)->next = 3000; }, false},
      {"tail pointer to nowhere", SegmentAllocator::kReadWrite,
       [](Buffer& b, uint32_t, uint32_t, uint32_t) { b.header()->tail_ptr = 2; }, false},
  };
  // Captures across the whole table, which is why each case compares against the count taken
  // before it started.
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int logged_before = log.Count(kCorruptionText);
    Buffer buffer(4096);
    uint32_t refs[3];
    {
      // The name block takes 64 to 88 (4 + 16 bytes, rounded up to 24) and the three 40-byte
      // blocks follow at 88, 128 and 168, which puts the free pointer at 208.
      SegmentAllocator writer(buffer.data(), buffer.size(), 0, 0, "Seg",
                              SegmentAllocator::kReadWrite);
      for (uint32_t& r : refs) {
        r = writer.Allocate(24, kTestType);
        writer.PublishBlock(r);
      }
    }
    c.damage(buffer, refs[0], refs[1], refs[2]);
    SegmentAllocator allocator(buffer.data(), buffer.size(), 0, 0, "Seg", c.mode);
    EXPECT_EQ(allocator.IsCorrupt(), c.at_construction);
    // Use it every way there is.
    SegmentAllocator::Iterator it(&allocator);
    // The limit of 1000 in the loop below keeps an undetected cycle from hanging the test.
    int walked = 0;
    uint32_t type = 0;
    while (it.NextPublished(&type) != 0 && walked < 1000) ++walked;
    // A loop is noticed once more records came back than blocks fit in use.
    EXPECT_LT(walked, 20);
    // Allocation is what runs into a damaged free pointer. Repeating it also checks that later
    // failures stay silent.
    for (int i = 0; i < 5; ++i) (void)allocator.Allocate(16, kTestType);
    SegmentAllocator::Ref extra = allocator.Allocate(16, kTestType);
    // Needed to run into a damaged tail pointer. In cases already found corrupt, extra is 0, and
    // publishing that must do no harm.
    allocator.PublishBlock(extra);
    (void)allocator.BlockAt(refs[1], kTestType, 0);
    (void)allocator.Name();

    // Whatever the constructor did not notice must have been found by now through the walk, the
    // allocations or the publishing.
    EXPECT_TRUE(allocator.IsCorrupt());
    EXPECT_EQ(allocator.Allocate(16, kTestType), 0u);
    EXPECT_EQ(log.Count(kCorruptionText), logged_before + 1) << log.Text();
    // A read-only allocator may not write the flag into the segment, so its verdict lives in the
    // object alone and another allocator could not inherit it.
    if (c.mode != SegmentAllocator::kReadOnly) {
      EXPECT_NE(buffer.header()->flags & SegmentAllocator::kFlagCorrupt, 0u);
      // Another allocator over the flagged segment does not log again.
      SegmentAllocator second(buffer.data(), buffer.size(), 0, 0, "Seg", c.mode);
      (void)second.Allocate(16, kTestType);
      EXPECT_TRUE(second.IsCorrupt());
      EXPECT_EQ(log.Count(kCorruptionText), logged_before + 1);
    }
  }
}

// A file-backed segment written by one process is read by another that starts after
// the writer has ended.
KESTREL_CHILD_MAIN(SegmentFileWriter) {
  std::wstring path = args.at(0);
  auto allocator = FileSegmentAllocator::OpenPath(path, 64 * 1024, 42, "FileSeg",
                                                  SegmentAllocator::kReadWrite);
  if (!allocator) return 10;
  for (uint32_t i = 0; i < 100; ++i) {
    SegmentAllocator::Ref ref = allocator->Allocate(sizeof(uint32_t) * 2, kTestType);
    uint32_t* data = allocator->BlockAt<uint32_t>(ref, kTestType, 8);
    if (!data) return 11;
    // The value and its square let the reader verify both the contents and the publishing order.
    data[0] = i;
    data[1] = i * i;
    allocator->PublishBlock(ref);
  }
  // Passing used() limits the flush to the bytes allocated so far, a small part of the 64 KiB.
  allocator->FlushPartial(allocator->used(), true);
  return 0;
}

KESTREL_CHILD_MAIN(SegmentFileReader) {
  std::wstring path = args.at(0);
  auto allocator =
      FileSegmentAllocator::OpenPath(path, 0, 0, "", SegmentAllocator::kReadOnly);
  if (!allocator) return 20;
  // The reader passed an id of 0 and an empty name, so these values can only come from the file.
  if (allocator->Name() != "FileSeg" || allocator->Id() != 42) return 21;
  SegmentAllocator::Iterator it(allocator.get());
  // Both the index the next block must carry and the number found so far. The third block, for
  // example, must hold 2 and 4.
  uint32_t expected = 0;
  while (SegmentAllocator::Ref ref = it.NextOfType(kTestType)) {
    const uint32_t* data = allocator->BlockAt<uint32_t>(ref, kTestType, 8);
    if (!data || data[0] != expected || data[1] != expected * expected) return 22;
    ++expected;
  }
  if (expected != 100) return 23;
  return allocator->IsCorrupt() ? 24 : 0;
}

TEST(FileSegmentAllocatorTest, ReaderProcessFindsWriterProcessBlocks) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  std::wstring path = dir.path() + L"\\segment.pma";
  auto writer = kestrel_test::SpawnChild("SegmentFileWriter", {path});
  ASSERT_TRUE(writer);
  // The writer has to end before the reader is started, so the blocks can reach the reader through
  // the file alone.
  ASSERT_EQ(writer->WaitForExit(30000), 0u);
  std::optional<std::string> bytes = kestrel_test::ReadFileBytes(path);
  ASSERT_TRUE(bytes);
  // The file keeps its full requested length, although only a small part of it is in use.
  EXPECT_EQ(bytes->size(), 64u * 1024);
  auto reader = kestrel_test::SpawnChild("SegmentFileReader", {path});
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->WaitForExit(30000), 0u);
}

TEST(FileSegmentAllocatorTest, RefusesUnusableFiles) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* name;
    std::string content;
    SegmentAllocator::AccessMode mode;
    bool opens;
    // Looked at only when the file opens. Garbage does open, so a non-null allocator is no proof
    // of a good segment; IsCorrupt has to be asked as well.
    bool corrupt;
  } cases[] = {
      {"empty file", "", SegmentAllocator::kReadWriteExisting, false, false},
      {"shorter than a header", std::string(40, '\0'), SegmentAllocator::kReadOnly, false,
       false},
      {"garbage, read-only", std::string(4096, 'x'), SegmentAllocator::kReadOnly, true, true},
      {"garbage, writable", std::string(4096, 'x'), SegmentAllocator::kReadWrite, true, true},
      // Any length on disk: a writable segment uses whole 8-byte units of it.
      {"odd length zeroes", std::string(1001, '\0'), SegmentAllocator::kReadWrite, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring path = dir.path() + L"\\f" + std::to_wstring(n++) + L".pma";
    ASSERT_TRUE(kestrel_test::WriteFileBytes(path, c.content));
    // The 4096 asked for does not override the length of an existing file: the 1001-byte one is
    // used as 1000 bytes.
    auto allocator = FileSegmentAllocator::OpenPath(path, 4096, 0, "X", c.mode);
    EXPECT_EQ(allocator != nullptr, c.opens);
    if (allocator) {
      EXPECT_EQ(allocator->IsCorrupt(), c.corrupt);
      if (!c.corrupt) {
        EXPECT_EQ(allocator->size(), 1000u);
      }
    }
  }
  // A missing file is created only in kReadWrite mode.
  EXPECT_EQ(FileSegmentAllocator::OpenPath(dir.path() + L"\\missing.pma", 4096, 0, "",
                                           SegmentAllocator::kReadOnly),
            nullptr);
  auto created = FileSegmentAllocator::OpenPath(dir.path() + L"\\new.pma", 8192, 0, "N",
                                                SegmentAllocator::kReadWrite);
  ASSERT_NE(created, nullptr);
  // For a new file, the requested size does decide the length.
  EXPECT_EQ(created->size(), 8192u);
  EXPECT_EQ(created->Name(), "N");
}

// Two processes append to one file's list at the same time; afterwards every block
// is in the list exactly once.
KESTREL_CHILD_MAIN(SegmentFileAppender) {
  std::wstring path = args.at(0);
  uint32_t tag = static_cast<uint32_t>(wcstoul(args.at(1).c_str(), nullptr, 10));
  std::wstring go_event = args.at(2);
  auto allocator = FileSegmentAllocator::OpenPath(path, 0, 0, "",
                                                  SegmentAllocator::kReadWriteExisting);
  if (!allocator) return 30;
  // Both start together: wait for the parent's signal.
  base::win::ScopedHandle go(OpenEventW(SYNCHRONIZE, FALSE, go_event.c_str()));
  if (!go.is_valid()) return 31;
  // Tell the parent this child waits for the start, then wait for it.
  base::win::ScopedHandle ready(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, args.at(3).c_str()));
  if (!ready.is_valid()) return 34;
  // Signalled only after the segment and the event are both open, so a ready child has nothing
  // left to do but wait for the start.
  ReleaseSemaphore(ready.get(), 1, nullptr);
  ready.Close();
  WaitForSingleObject(go.get(), 30000);
  go.Close();
  // 2000 blocks of 24 bytes are 48,000 per child, so both together fit easily in the 1 MiB file.
  for (uint32_t i = 0; i < 2000; ++i) {
    SegmentAllocator::Ref ref = allocator->Allocate(8, kTestType);
    uint32_t* data = allocator->BlockAt<uint32_t>(ref, kTestType, 8);
    // Also covers a failed Allocate: its 0 is not a valid block, so BlockAt returns null.
    if (!data) return 32;
    data[0] = tag;
    data[1] = i;
    allocator->PublishBlock(ref);
  }
  return allocator->IsCorrupt() ? 33 : 0;
}

// Waits until `count` children have each released the semaphore `ready` once; false
// when one of `children` ends first or after `timeout_ms`.
bool WaitForReadyChildren(HANDLE ready, int count, const std::vector<HANDLE>& children,
                          DWORD timeout_ms) {
  // One deadline for the whole wait, not a fresh timeout for each child.
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  // The semaphore comes first because a wait for any handle reports the lowest signalled index. A
  // pending release is therefore counted before an ended child is noticed.
  std::vector<HANDLE> handles = {ready};
  handles.insert(handles.end(), children.begin(), children.end());
  for (int i = 0; i < count; ++i) {
    const ULONGLONG now = GetTickCount64();
    // Also keeps the unsigned subtraction end - now below from wrapping to a huge timeout.
    if (now >= end) return false;
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                              FALSE, static_cast<DWORD>(end - now));
    // Index 0 is the semaphore, and that wake consumed one release. Anything else is an ended
    // child, a timeout or a failed wait.
    if (woke != WAIT_OBJECT_0) return false;
  }
  return true;
}

TEST(FileSegmentAllocatorTest, TwoProcessesAppendConcurrently) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  std::wstring path = dir.path() + L"\\shared.pma";
  {
    // Initialises the segment and closes it before the children start, since they open it with
    // kReadWriteExisting and will not initialise it themselves.
    auto init = FileSegmentAllocator::OpenPath(path, 1 << 20, 0, "Shared",
                                               SegmentAllocator::kReadWrite);
    ASSERT_NE(init, nullptr);
  }
  // The process id keeps test runs going on at the same time from sharing these named objects.
  std::wstring event_name = L"Local\\kestrel_segment_go_" + std::to_wstring(GetCurrentProcessId());
  // Manual-reset and initially unsignalled, so that a single SetEvent releases both children; an
  // auto-reset event would let only one through.
  base::win::ScopedHandle go(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(go.is_valid());
  const std::wstring ready_name =
      L"Local\\kestrel_segment_ready_" + std::to_wstring(GetCurrentProcessId());
  // Starts at 0 with room for one release per child. It must exist before the children are
  // spawned, because they open it by name.
  base::win::ScopedHandle ready(CreateSemaphoreW(nullptr, 0, 2, ready_name.c_str()));
  ASSERT_TRUE(ready.is_valid());
  auto a = kestrel_test::SpawnChild("SegmentFileAppender", {path, L"1", event_name, ready_name});
  auto b = kestrel_test::SpawnChild("SegmentFileAppender", {path, L"2", event_name, ready_name});
  ASSERT_TRUE(a && b);
  // Both wait for the start before it is given, so their appends overlap.
  ASSERT_TRUE(WaitForReadyChildren(ready.get(), 2, {a->process(), b->process()}, 60000));
  SetEvent(go.get());
  EXPECT_EQ(a->WaitForExit(60000), 0u);
  EXPECT_EQ(b->WaitForExit(60000), 0u);

  auto reader = FileSegmentAllocator::OpenPath(path, 0, 0, "", SegmentAllocator::kReadOnly);
  ASSERT_NE(reader, nullptr);
  std::map<uint32_t, std::set<uint32_t>> seen;
  int total = 0;
  SegmentAllocator::Iterator it(reader.get());
  while (SegmentAllocator::Ref ref = it.NextOfType(kTestType)) {
    const uint32_t* data = reader->BlockAt<uint32_t>(ref, kTestType, 8);
    ASSERT_NE(data, nullptr);
    // The insert fails if the same tag and index come back a second time, which would mean a block
    // is linked twice or two blocks overlap.
    EXPECT_TRUE(seen[data[0]].insert(data[1]).second) << "twice: " << data[0] << "/" << data[1];
    ++total;
  }
  EXPECT_EQ(total, 4000);
  // With the total of 4000, this shows that neither process lost an append to the other.
  EXPECT_EQ(seen[1].size(), 2000u);
  EXPECT_EQ(seen[2].size(), 2000u);
  EXPECT_FALSE(reader->IsCorrupt());
}

}  // namespace
}  // namespace base
