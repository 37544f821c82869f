// ScopedModule on a real system library that the test process has not loaded yet:
// each owner holds one reference, and the last release unloads the library.
#include "base/win/scoped_module_win.h"

#include <gtest/gtest.h>

namespace {

using base::win::ScopedModule;

TEST(ScopedModuleTest, EachOwnerHoldsOneReference) {
  const wchar_t* name = nullptr;
  for (const wchar_t* candidate : {L"msimg32.dll", L"dwmapi.dll", L"version.dll"}) {
    if (!GetModuleHandleW(candidate)) {
      name = candidate;
      break;
    }
  }
  ASSERT_NE(name, nullptr) << "every candidate library is loaded already";
  ScopedModule first(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  ASSERT_TRUE(first.is_valid());
  ScopedModule second(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  ASSERT_EQ(second.get(), first.get());

  SetLastError(1234);
  first.reset();
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_EQ(GetModuleHandleW(name), second.get()) << "the second reference keeps it loaded";
  second.reset();
  EXPECT_EQ(GetModuleHandleW(name), nullptr) << "the last release unloads it";
}

}  // namespace
