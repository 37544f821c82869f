/*
 * Checks, against a real child process, who frees a remote region. Each case allocates one page in
 * the suspended child, lets a ScopedRemoteAllocation go out of scope, and then asks the system for
 * the region's state. The child must outlive both cases, since the owner only borrows its process
 * handle.
 */
#include "base/win/scoped_remote_allocation_win.h"

#include <gtest/gtest.h>

#include "test/child_process.h"

namespace base::win {
namespace {

// The state of the region at `address` in `process` (MEM_FREE once released).
DWORD RegionState(HANDLE process, void* address) {
  MEMORY_BASIC_INFORMATION info = {};
  // Zero is neither MEM_COMMIT nor MEM_FREE, so a failed query cannot satisfy an expectation.
  if (VirtualQueryEx(process, address, &info, sizeof(info)) != sizeof(info)) return 0;
  return info.State;
}

KESTREL_CHILD_MAIN(RemoteAllocationIdle) { return 0; }

TEST(ScopedRemoteAllocationTest, ReleasesInTheOtherProcessUnlessReleased) {
  kestrel_test::SpawnOptions options;
  options.suspended = true;
  auto child = kestrel_test::SpawnChild("RemoteAllocationIdle", {}, options);
  ASSERT_TRUE(child);
  const HANDLE process = child->process();
  struct Case {
    const char* name;
    bool give_up;
    // A region given up with release() must still be committed after the scope ends.
    DWORD state_after;
  } cases[] = {{"owned", false, MEM_FREE}, {"released", true, MEM_COMMIT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* address = VirtualAllocEx(process, nullptr, 4096, MEM_COMMIT | MEM_RESERVE,
                                   PAGE_READWRITE);
    ASSERT_NE(address, nullptr);
    {
      ScopedRemoteAllocation owner({process, address});
      EXPECT_TRUE(owner.is_valid());
      EXPECT_EQ(RegionState(process, address), static_cast<DWORD>(MEM_COMMIT));
      if (c.give_up) {
        EXPECT_EQ(owner.release().address, address);
      }
      // Set last in the scope, so only the owner's destructor runs before the value is read back.
      SetLastError(1234);
    }
    EXPECT_EQ(GetLastError(), 1234u) << "the release keeps the caller's last error";
    EXPECT_EQ(RegionState(process, address), c.state_after);
  }
  EXPECT_FALSE(ScopedRemoteAllocation().is_valid());
  child->Terminate(0);
}

}  // namespace
}  // namespace base::win
