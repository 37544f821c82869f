// ScopedMappedView on a real view of a page-file-backed mapping.
#include "base/win/scoped_mapped_view_win.h"

#include <gtest/gtest.h>

#include <string.h>

#include "base/win/scoped_handle_win.h"

namespace {

TEST(ScopedMappedViewTest, ViewStaysUntilReleased) {
  base::win::ScopedHandle mapping(
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr));
  ASSERT_TRUE(mapping.is_valid());
  base::win::ScopedMappedView view(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_TRUE(view.is_valid());
  // The view keeps the mapping's memory after the mapping handle is gone.
  mapping.Close();
  memcpy(view.get(), "kestrel", 8);
  EXPECT_STREQ(static_cast<const char*>(view.get()), "kestrel");

  void* address = view.get();
  SetLastError(1234);
  view.reset();
  EXPECT_EQ(GetLastError(), 1234u);
  MEMORY_BASIC_INFORMATION info = {};
  ASSERT_EQ(VirtualQuery(address, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE)) << "the view is unmapped";
}

}  // namespace
