// ScopedUnverifiedHandle: closes a real handle itself and never owns pseudo handles.
#include "base/win/scoped_unverified_handle_win.h"

#include <gtest/gtest.h>

#include <stdint.h>

namespace {

using base::win::ScopedUnverifiedHandle;

TEST(ScopedUnverifiedHandleTest, ClosesARealHandleAndKeepsTheLastError) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  {
    ScopedUnverifiedHandle owned(event);
    EXPECT_TRUE(owned.is_valid());
    // Set while the handle is still owned, so the value has to survive the CloseHandle in the
    // destructor.
    SetLastError(77);
  }
  EXPECT_EQ(GetLastError(), 77u);
  DWORD flags = 0;
  // The query fails because the event's handle value was closed with its owner.
  EXPECT_FALSE(GetHandleInformation(event, &flags));
}

TEST(ScopedUnverifiedHandleTest, PseudoHandlesAreEmpty) {
  // Covers null and both ends of the pseudo handle range -12..-1; the constructor turns each into
  // nullptr.
  for (intptr_t v : {intptr_t{0}, intptr_t{-1}, intptr_t{-2}, intptr_t{-12}}) {
    SCOPED_TRACE(v);
    ScopedUnverifiedHandle h(reinterpret_cast<HANDLE>(v));
    EXPECT_FALSE(h.is_valid());
  }
}

}  // namespace
