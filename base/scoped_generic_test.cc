// The generic owner: what each operation releases, and that releases keep the
// caller's last-error value when the traits ask for it.
#include "base/scoped_generic.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace {

// Runs each ownership operation on an owner of 5 and compares the values freed with the expected
// list. Free is static, so it reports through this pointer, which each row aims at its own vector.
// Every row is checked after the operation and again after the owner's destructor.
std::vector<int>* g_freed = nullptr;

// Records each release and, as a failing system call would, changes the last error.
struct RecordingTraits : base::win::PreserveLastErrorOnRelease {
  static int InvalidValue() { return -1; }
  static void Free(int value) {
    g_freed->push_back(value);
    // Without the guard from the base class, this value would replace the 1234 or 4321 that the
    // test sets.
    SetLastError(ERROR_INVALID_HANDLE);
  }
};
using Owner = ScopedGeneric<int, RecordingTraits>;

TEST(ScopedGenericTest, OperationTable) {
  struct Case {
    const char* name;
    void (*run)(Owner* owner);  // given an owner of 5
    int held_after;
    std::vector<int> freed_by_run;
  };
  const Case cases[] = {
      {"reset to another value releases the old one", [](Owner* o) { o->reset(6); }, 6, {5}},
      {"reset to the held value does nothing", [](Owner* o) { o->reset(5); }, 5, {}},
      {"reset to empty releases", [](Owner* o) { o->reset(); }, -1, {5}},
      {"release gives up ownership", [](Owner* o) { EXPECT_EQ(o->release(), 5); }, -1, {}},
      {"move assignment releases the target's value",
       [](Owner* o) {
         // After the move it holds -1, so its destructor frees nothing and only 5 is recorded.
         Owner other(7);
         *o = std::move(other);
         EXPECT_FALSE(other.is_valid());
       },
       7,
       {5}},
      {"move construction takes the value",
       [](Owner* o) {
         // Destroyed when the lambda returns, so 5 is already freed at the first check.
         Owner taken(std::move(*o));
         EXPECT_EQ(taken.get(), 5);
       },
       -1,
       {5}},
      {"self move assignment keeps the value",
       [](Owner* o) {
         // Refers to the owner itself, so move assignment skips its reset.
         Owner& same = *o;
         *o = std::move(same);
       },
       5,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> freed;
    // Set before the owner exists and cleared after it is gone, since its destructor may also
    // write here.
    g_freed = &freed;
    {
      Owner owner(5);
      SetLastError(1234);
      c.run(&owner);
      EXPECT_EQ(GetLastError(), 1234u) << "a release changed the caller's last error";
      EXPECT_EQ(freed, c.freed_by_run);
      EXPECT_EQ(owner.get(), c.held_after);
      EXPECT_EQ(owner.is_valid(), c.held_after != -1);
      // A fresh value, so the check after the block tests the destructor alone.
      SetLastError(4321);
    }
    EXPECT_EQ(GetLastError(), 4321u) << "the destructor changed the caller's last error";
    std::vector<int> want = c.freed_by_run;
    // The destructor adds what was still held: reset(6) freed 5, then 6 follows, giving {5, 6}.
    // After release() nothing is held and the list stays empty.
    if (c.held_after != -1) want.push_back(c.held_after);
    EXPECT_EQ(freed, want) << "each value is released exactly once";
    g_freed = nullptr;
  }
}

}  // namespace
