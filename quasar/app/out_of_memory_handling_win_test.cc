// The allocation-failure handling, in child processes (it ends them).
#include "quasar/app/out_of_memory_handling_win.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <new>

#include "test/child_process.h"

namespace quasar {
namespace {

constexpr uint32_t kOutOfMemory = 0xE0000008;
// Far more than any address space holds, so the heap refuses it at once (a request that
// merely exceeds the commit limit takes Wine's heap about 20 s to refuse).
constexpr size_t kHuge = size_t{1} << 62;

KESTREL_CHILD_MAIN(OomOperatorNew) {
  InstallOutOfMemoryHandling();
  if (!HasEmergencyReservation()) return 2;
  volatile void* p = ::operator new(kHuge);
  return p != nullptr ? 3 : 4;
}

KESTREL_CHILD_MAIN(OomMalloc) {
  InstallOutOfMemoryHandling();
  volatile void* p = malloc(kHuge);
  return p != nullptr ? 3 : 4;
}

// The first failure frees the reservation and asks for a retry; the second ends the
// process.
KESTREL_CHILD_MAIN(OomTwice) {
  InstallOutOfMemoryHandling();
  if (!OnAllocationFailure(100)) return 2;
  if (HasEmergencyReservation()) return 3;
  OnAllocationFailure(100);
  return 4;
}

TEST(OutOfMemoryHandlingTest, AllocationFailuresTerminateAsOutOfMemory) {
  for (const char* child : {"OomOperatorNew", "OomMalloc", "OomTwice"}) {
    SCOPED_TRACE(child);
    std::optional<kestrel_test::ChildProcess> process = kestrel_test::SpawnChild(child, {});
    ASSERT_TRUE(process);
    EXPECT_EQ(process->WaitForExit(60000), kOutOfMemory);
  }
}

TEST(OutOfMemoryHandlingTest, ReservationIsReleasedOnce) {
  InstallOutOfMemoryHandling();
  EXPECT_TRUE(HasEmergencyReservation());
  EXPECT_TRUE(ReleaseEmergencyReservation());
  EXPECT_FALSE(ReleaseEmergencyReservation());
  EXPECT_FALSE(HasEmergencyReservation());
  // Restores this test process's handlers to the defaults for the tests after it.
  std::set_new_handler(nullptr);
}

}  // namespace
}  // namespace quasar
