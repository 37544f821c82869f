// Alternate desktop names.
#include "sandbox/win/src/security/desktop_names.h"

#include <gtest/gtest.h>

namespace sandbox {
namespace {

// Compares both kinds of desktop name and the joined form with literal strings.
TEST(DesktopNamesTest, NamesByKindAndProcess) {
  EXPECT_EQ(AlternateDesktopName(true, 6699), L"sbox_alternate_desktop_local_winstation_0x1A2B");
  EXPECT_EQ(AlternateDesktopName(false, 6699), L"sbox_alternate_desktop_0x1A2B");
  // The largest id uses all eight hex digits and must not turn negative.
  EXPECT_EQ(AlternateDesktopName(false, 0xFFFFFFFF), L"sbox_alternate_desktop_0xFFFFFFFF");
  EXPECT_EQ(JoinDesktopName(L"WinSta0", L"Default"), L"WinSta0\\Default");
}

}  // namespace
}  // namespace sandbox
