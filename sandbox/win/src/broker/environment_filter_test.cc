// The filtered environment of sandboxed children, on literal blocks.
#include "sandbox/win/src/broker/environment_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace sandbox {
namespace {

// A block from entries: each entry, its NUL, and the closing NUL.
std::wstring Block(std::initializer_list<std::wstring> entries) {
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    // Appending a wstring copies its characters without a terminator, so each entry's NUL is added
    // by hand.
    block.push_back(L'\0');
  }
  // An empty list yields just this one NUL, while the filter returns two, so cases that keep
  // nothing expect std::wstring(2, L'\0') instead of Block({}).
  block.push_back(L'\0');
  return block;
}

TEST(EnvironmentFilterTest, KeepsExactlyTheNamedEntriesInOrder) {
  struct Case {
    const char* what;
    std::wstring input;
    std::wstring expected;
  };
  const Case kCases[] = {
      {"mixed case kept, capitals dropped",
       Block({L"PATH=C:\\a", L"Path=C:\\b", L"path=C:\\c"}), Block({L"Path=C:\\b"})},
      {"order of appearance kept",
       Block({L"TMP=t", L"HOME=h", L"SystemRoot=C:\\windows", L"TEMP=T",
              L"QUASAR_FAULTBAY_PIPE_NAME=\\\\.\\pipe\\x", L"LOCALAPPDATA=l",
              L"SystemDrive=C:"}),
       Block({L"TMP=t", L"SystemRoot=C:\\windows", L"TEMP=T",
              L"QUASAR_FAULTBAY_PIPE_NAME=\\\\.\\pipe\\x", L"LOCALAPPDATA=l",
              L"SystemDrive=C:"})},
      {"nothing kept ends with two NULs", Block({L"USERNAME=u", L"windir=C:\\w"}),
       std::wstring(2, L'\0')},
      {"empty block", std::wstring(2, L'\0'), std::wstring(2, L'\0')},
      {"an entry without '=' is its own name", Block({L"TEMP", L"FOO", L"Path"}),
       Block({L"TEMP", L"Path"})},
      {"empty value kept, everything after the first '=' is the value",
       Block({L"TMP=", L"TEMP=a=b"}), Block({L"TMP=", L"TEMP=a=b"})},
      {"drive entries start with '=' and have an empty name",
       Block({L"=C:=C:\\x", L"TMP=t"}), Block({L"TMP=t"})},
      {"a name is not a prefix match", Block({L"TEMPX=1", L"TEM=2", L"Path2=3"}),
       std::wstring(2, L'\0')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The size counts the closing NUL, so the scan meets the empty entry inside the bound. Passing
    // the size also keeps the embedded NULs from mattering.
    const std::wstring result = FilterEnvironmentBlock(c.input.c_str(), c.input.size());
    EXPECT_EQ(result, c.expected);
    // ASSERT leaves the test here on a short result; otherwise size() - 2 would wrap around and
    // index out of range.
    ASSERT_GE(result.size(), 2u);
    EXPECT_EQ(result[result.size() - 1], L'\0');
    EXPECT_EQ(result[result.size() - 2], L'\0');
  }
}

TEST(EnvironmentFilterTest, StopsAtTheBoundAndDropsTheEntryCutThere) {
  // No closing NUL inside the bound: "TMP=t" is whole, "TEMP=abc" is cut.
  const wchar_t text[] = L"TMP=t\0TEMP=abcdef";
  // The second entry starts at 6 and the scan reaches 14 without a NUL, so TEMP is dropped
  // although its name is kept. The literal goes on with "def", so reading past the bound would
  // change the result.
  const size_t bound = 6 + 8;  // "TMP=t\0" and "TEMP=abc"
  EXPECT_EQ(FilterEnvironmentBlock(text, bound), Block({L"TMP=t"}));
  // The loop tests the pointer before indexing it, so null falls through to the empty-result
  // padding.
  EXPECT_EQ(FilterEnvironmentBlock(nullptr), std::wstring(2, L'\0'));
}

TEST(EnvironmentFilterTest, EntryNames) {
  EXPECT_EQ(EnvironmentEntryName(L"A=B=C"), L"A");
  EXPECT_EQ(EnvironmentEntryName(L"ABC"), L"ABC");
  // The "=" is at index 0, giving an empty name that equals no kept one.
  EXPECT_EQ(EnvironmentEntryName(L"=C:=x"), L"");
  EXPECT_TRUE(IsKeptEnvironmentName(L"QUASAR_FAULTBAY_PIPE_NAME"));
  EXPECT_FALSE(IsKeptEnvironmentName(L"quasar_faultbay_pipe_name"));
}

}  // namespace
}  // namespace sandbox
