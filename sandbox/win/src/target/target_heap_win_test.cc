// The private heap in this process: one heap for every thread, however many race to
// create it, separate from the process heap, handing out zeroed memory.
#include "sandbox/win/src/target/target_heap_win.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <thread>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/platform/system_functions_win.h"

namespace sandbox {
namespace {

TEST(TargetHeapTest, RacingCreatorsShareOneHeapApartFromTheProcessHeap) {
  ASSERT_TRUE(ResolveSystemFunctions());
  constexpr int kThreads = 8;
  std::vector<void*> seen(kThreads, nullptr);
  {
    base::win::ScopedHandle start_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(start_event.is_valid());
    const HANDLE start = start_event.get();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&seen, start, i] {
        WaitForSingleObject(start, INFINITE);
        seen[i] = TargetHeap();
      });
    }
    SetEvent(start);
    for (std::thread& t : threads) t.join();
  }
  ASSERT_NE(seen[0], nullptr);
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]) << "thread " << i;
  EXPECT_NE(seen[0], GetProcessHeap());
  EXPECT_EQ(TargetHeap(), seen[0]);
}

TEST(TargetHeapTest, AllocationsAreZeroedAndComeFromThePrivateHeap) {
  ASSERT_TRUE(ResolveSystemFunctions());
  for (size_t size : {size_t{1}, size_t{40}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    auto* bytes = static_cast<uint8_t*>(TargetHeapAllocate(size));
    ASSERT_NE(bytes, nullptr);
    size_t nonzero = 0;
    for (size_t i = 0; i < size; ++i) nonzero += bytes[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    bytes[size - 1] = 0x5A;
    EXPECT_EQ(HeapSize(TargetHeap(), 0, bytes), size) << "a block of the private heap";
    TargetHeapFree(bytes);
  }
  TargetHeapFree(nullptr);
}

}  // namespace
}  // namespace sandbox
