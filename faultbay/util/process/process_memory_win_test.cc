// ProcessMemoryWin, ProcessMemoryRange and ScopedProcessSuspend against a real child
// process with holes in its memory.
#include "faultbay/util/process/process_memory_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "faultbay/util/process/process_memory_range.h"
#include "faultbay/util/test/memory_test_child_win.h"
#include "faultbay/util/win/scoped_process_suspend_win.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

using faultbay::test::MemoryTestChild;

// Wine 8 deviates from Windows here: a cross-process ReadProcessMemory that runs into
// a reserved (uncommitted) page often succeeds for the whole length, with zeros for
// the missing page, where Windows fails with ERROR_PARTIAL_COPY; once such a read
// has happened, even reads that start in the hole succeed. The product keeps the
// Windows handling (retry to the page end) and decides what to capture from the
// memory map, never from read failures; these tests check each read's outcome only
// where the system answers as Windows does.
bool RunningOnWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The child's pattern in the first page of the holed region; its last 64 bytes hold
// the test strings.
uint8_t HoledByte(uint64_t offset) {
  if (offset >= 4096) return 0;  // the hole, as Wine reads it
  if (offset >= 4096 - 64) return offset == 4096 - 10 ? 0 : 'x';
  return static_cast<uint8_t>(offset ^ 0x5A);
}

class ProcessMemoryWinTest : public testing::Test {
 protected:
  void SetUp() override {
    child_ = MemoryTestChild::Start();
    ASSERT_TRUE(child_);
    ASSERT_TRUE(memory_.Initialize(child_->process()));
  }
  uint64_t Get(const char* key) const { return child_->report().Get(key); }

  std::unique_ptr<MemoryTestChild> child_;
  ProcessMemoryWin memory_;
};

TEST_F(ProcessMemoryWinTest, PartialReadsStopAtTheHole) {
  const uint64_t holed = Get("holed_region");
  uint8_t buffer[8192];
  struct Case {
    const char* name;
    uint64_t address;
    size_t size;
    int64_t expected;
  } cases[] = {
      {"16 bytes before the hole", holed + 4096 - 16, 64, RunningOnWine() ? 64 : 16},
      {"inside the first page", holed + 100, 200, 200},
      {"the whole first page and more", holed, 8192, RunningOnWine() ? 8192 : 4096},
      {"zero bytes", holed, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_.ReadPartial(c.address, c.size, buffer), c.expected);
    for (int64_t i = 0; i < c.expected; ++i) {
      ASSERT_EQ(buffer[i], HoledByte(c.address - holed + i)) << i;
    }
  }
  if (!RunningOnWine()) {
    kestrel_test::LogCapture log;
    EXPECT_EQ(memory_.ReadPartial(holed + 4096, 16, buffer), -1);
    EXPECT_EQ(log.Count("ReadMemory at 0x"), 1);
    EXPECT_EQ(log.Count(" of 16 bytes failed"), 1);
  }
}

TEST_F(ProcessMemoryWinTest, ExactReads) {
  const uint64_t holed = Get("holed_region");
  std::vector<uint8_t> buffer(4096);
  ASSERT_TRUE(memory_.Read(holed, 4096, buffer.data()));
  EXPECT_EQ(buffer[100], HoledByte(100));
  kestrel_test::LogCapture log;
  EXPECT_NE(memory_.Read(holed + 4000, 200, buffer.data()), !RunningOnWine());
  EXPECT_EQ(log.Count("ReadMemory at 0x"), RunningOnWine() ? 0 : 1);
  if (!RunningOnWine()) {
    EXPECT_FALSE(memory_.Read(holed + 4096, 200, buffer.data()));
  }
}

TEST_F(ProcessMemoryWinTest, Strings) {
  std::string text;
  ASSERT_TRUE(memory_.ReadNulTerminated(Get("terminated_string"), &text));
  EXPECT_EQ(text, std::string(54, 'x'));
  ASSERT_TRUE(memory_.ReadNulTerminated(Get("long_string"), &text));
  EXPECT_EQ(text, std::string(6000, 'y'));
  ASSERT_TRUE(memory_.ReadNulTerminatedLimited(Get("terminated_string"), 55, &text));
  EXPECT_EQ(text.size(), 54u);

  kestrel_test::LogCapture log;
  EXPECT_FALSE(memory_.ReadNulTerminatedLimited(Get("terminated_string"), 54, &text));
  EXPECT_EQ(log.Count("unterminated string"), 1);
  // Runs into the hole: Windows fails the read, Wine reads the hole as zeros.
  EXPECT_NE(memory_.ReadNulTerminated(Get("unterminated_string"), &text), !RunningOnWine());
  EXPECT_EQ(log.Count("ReadMemory at 0x"), RunningOnWine() ? 0 : 1);
  EXPECT_FALSE(memory_.ReadNulTerminatedLimited(Get("long_string"), 5000, &text));
  EXPECT_EQ(log.Count("unterminated string"), 2);
}

TEST_F(ProcessMemoryWinTest, AvailableMemory) {
  const uint64_t holed = Get("holed_region");
  std::vector<uint8_t> buffer(3 * 4096);
  EXPECT_EQ(memory_.ReadAvailableMemory(holed + 4000, 3 * 4096 - 4000, buffer.data()), 96u);
  EXPECT_EQ(buffer[0], HoledByte(4000));
  kestrel_test::LogCapture log;
  EXPECT_EQ(memory_.ReadAvailableMemory(holed + 4096, 4096, buffer.data()), 0u);
  EXPECT_EQ(log.Count("completely inaccessible"), 1);
  EXPECT_EQ(memory_.ReadAvailableMemory(holed + 4096, 2 * 4096, buffer.data()), 0u);
  EXPECT_EQ(log.Count("inaccessible"), 2);
  EXPECT_EQ(log.Count("start of range at 0x"), 1);
}

TEST_F(ProcessMemoryWinTest, RangeRefusesWhatLiesOutside) {
  const uint64_t holed = Get("holed_region");
  ProcessMemoryRange range;
  ASSERT_TRUE(range.Initialize(&memory_, true));
  EXPECT_EQ(range.Size(), UINT64_MAX);
  ASSERT_TRUE(range.NarrowRange(holed, 4096));
  uint8_t buffer[64];
  EXPECT_TRUE(range.Read(holed + 4096 - 64, 64, buffer));
  kestrel_test::LogCapture log;
  EXPECT_FALSE(range.Read(holed + 4096 - 63, 64, buffer));
  EXPECT_FALSE(range.Read(holed - 1, 2, buffer));
  EXPECT_EQ(log.Count("read out of range"), 2);
  EXPECT_FALSE(range.NarrowRange(holed + 100, 4096));
  EXPECT_FALSE(range.NarrowRange(UINT64_MAX - 1, 8));
  EXPECT_EQ(log.Count("invalid range"), 2);
  // A narrower range inside works, and strings stop at its end.
  ASSERT_TRUE(range.NarrowRange(Get("terminated_string"), 20));
  std::string text;
  EXPECT_FALSE(range.ReadNulTerminatedLimited(Get("terminated_string"), 256, &text));
  EXPECT_EQ(log.Count("unterminated string"), 1);

  ProcessMemoryRange narrow;
  ASSERT_TRUE(narrow.Initialize(&memory_, false));
  EXPECT_EQ(narrow.Size(), 0xFFFFFFFFu);
  EXPECT_FALSE(narrow.Read(0xFFFFFFF0u, 32, buffer));
}

TEST_F(ProcessMemoryWinTest, SuspendHoldsTheProcess) {
  const uint64_t counter = Get("counter");
  auto read_counter = [&]() {
    uint64_t value = 0;
    EXPECT_TRUE(memory_.Read(counter, sizeof(value), &value));
    return value;
  };
  // Polls until the counter moves past `from`; false after `timeout_ms`.
  auto counter_moves = [&](uint64_t from, DWORD timeout_ms) {
    const ULONGLONG end = GetTickCount64() + timeout_ms;
    while (read_counter() == from) {
      if (GetTickCount64() > end) return false;
      Sleep(2);
    }
    return true;
  };
  // The running child counts: how long it takes to move is the window in which a
  // suspended child is watched (several times as long, at least 200 ms).
  const ULONGLONG before_move = GetTickCount64();
  ASSERT_TRUE(counter_moves(read_counter(), 30000)) << "the child does not count";
  const DWORD window_ms =
      static_cast<DWORD>(std::max<ULONGLONG>(200, 10 * (GetTickCount64() - before_move)));
  {
    ScopedProcessSuspend suspend(child_->process());
    ASSERT_TRUE(suspend.suspended());
    const uint64_t first = read_counter();
    // Nothing can end this wait early: a suspended child never moves the counter.
    EXPECT_FALSE(counter_moves(first, window_ms));
  }
  EXPECT_TRUE(counter_moves(read_counter(), 30000)) << "the child does not count after resume";

  kestrel_test::LogCapture log;
  ScopedProcessSuspend invalid(nullptr);
  EXPECT_FALSE(invalid.suspended());
  EXPECT_EQ(log.Count("NtSuspendProcess"), 1);
}

}  // namespace
}  // namespace faultbay
