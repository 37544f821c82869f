// MemorySnapshotGeneric: merging and deferred reads (of this process's own memory).
#include "faultbay/snapshot/memory_snapshot_generic.h"

#include <gtest/gtest.h>
#include <string.h>

#include "base/win/scoped_handle_win.h"
#include "faultbay/util/process/process_memory_win.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

// Checks the range arithmetic with a table of cases, then real reads through a handle to the
// test's own process. This delegate keeps a copy of the bytes, because the buffer belongs to Read
// and is gone once it returns. Its `result` lets a test refuse the data, and `calls` shows that
// the delegate ran even when no bytes arrive.
class Collect : public MemorySnapshot::Delegate {
 public:
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    calls++;
    bytes.assign(static_cast<const char*>(data), size);
    return result;
  }
  int calls = 0;
  bool result = true;
  std::string bytes;
};

TEST(MemorySnapshotGenericTest, MergedRanges) {
  struct Case {
    uint64_t a;
    size_t a_size;
    uint64_t b;
    size_t b_size;
    bool ok;
    uint64_t address;
    size_t size;
    const char* log;
  } cases[] = {
      {0x1000, 0x1000, 0x2000, 0x800, true, 0x1000, 0x1800, nullptr},  // abutting
      {0x2000, 0x800, 0x1000, 0x1000, true, 0x1000, 0x1800, nullptr},  // either order
      {0x1000, 0x1000, 0x1800, 0x100, true, 0x1000, 0x1000, nullptr},  // inside
      {0x1000, 0x1000, 0x1F00, 0x200, true, 0x1000, 0x1100, nullptr},  // overlapping
      {0x1000, 0x1000, 0x2001, 0x10, false, 0, 0, "ranges not overlapping or abutting"},
      {0x1000, 0, 0x1000, 0x10, false, 0, 0, "invalid empty range at 0x1000"},
      {0xFFFFFFFFFFFFFFF0ull, 0x20, 0x1000, 0x10, false, 0, 0, "invalid range at 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    // A new capture for each case, so the count below covers this case's messages only.
    kestrel_test::LogCapture log;
    uint64_t address = 0;
    size_t size = 0;
    EXPECT_EQ(DetermineMergedRange(c.a, c.a_size, c.b, c.b_size, &address, &size), c.ok);
    // The outputs are compared only on success, since a refused merge leaves them unwritten.
    if (c.ok) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(size, c.size);
    } else {
      EXPECT_EQ(log.Count(c.log), 1) << log.Text();
    }
  }
}

TEST(MemorySnapshotGenericTest, ReadsWhenAskedAndMerges) {
  // GetCurrentProcess returns a pudo handle that needs no closing; duplicating it gives a real one
  // that ScopedHandle can own and close.
  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                              &self, 0, FALSE, DUPLICATE_SAME_ACCESS));
  base::win::ScopedHandle owned(self);
  ProcessMemoryWin memory;
  ASSERT_TRUE(memory.Initialize(owned.get()));
  static char text[64] = "deferred bytes";
  const uint64_t address = reinterpret_cast<uintptr_t>(text);

  MemorySnapshotGeneric first;
  first.Initialize(&memory, address, 8);
  // The bytes are read at Read() time, not at Initialize() time.
  memcpy(text, "DEFERRED", 8);
  Collect collect;
  ASSERT_TRUE(first.Read(&collect));
  EXPECT_EQ(collect.bytes, "DEFERRED");
  // The memory is still readable here, so the false result can come only from the delegate.
  collect.result = false;
  EXPECT_FALSE(first.Read(&collect));

  MemorySnapshotGeneric second;
  // Starts right where `first` ends, so the two abut and the union is 8 + 6 = 14 bytes.
  second.Initialize(&memory, address + 8, 6);
  auto merged = first.MergeWithOtherSnapshot(&second);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Address(), address);
  EXPECT_EQ(merged->Size(), 14u);
  collect.result = true;
  ASSERT_TRUE(merged->Read(&collect));
  EXPECT_EQ(collect.bytes, "DEFERRED bytes");

  MemorySnapshotGeneric empty;
  empty.Initialize(&memory, address, 0);
  // Reset because the earlier reads were counted too; the empty range must still produce exactly
  // one call.
  collect.calls = 0;
  EXPECT_TRUE(empty.Read(&collect));
  EXPECT_EQ(collect.calls, 1);
  EXPECT_EQ(collect.bytes, "");

  kestrel_test::LogCapture log;
  MemorySnapshotGeneric wrapping;
  // Only 0x100 bytes remain from this address to the top, so 0x200 wraps and the size is dropped
  // to 0.
  wrapping.Initialize(&memory, 0xFFFFFFFFFFFFFF00ull, 0x200);
  EXPECT_EQ(wrapping.Size(), 0u);
  EXPECT_EQ(log.Count("invalid range at 0x"), 1);
}

}  // namespace
}  // namespace faultbay
