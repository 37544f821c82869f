// The plain names the broker's file handlers open, and the rule form of final paths.
#include "sandbox/win/src/dispatchers/plain_file_name.h"

#include <gtest/gtest.h>

namespace sandbox {
namespace {

TEST(PlainFileNameTest, SplitsDriveAndUncNames) {
  struct Case {
    const wchar_t* name;
    const wchar_t* root;
    std::vector<std::wstring> folders;
    const wchar_t* leaf;
  } cases[] = {
      {L"\\??\\C:\\a\\b\\leaf.txt", L"\\??\\C:\\", {L"a", L"b"}, L"leaf.txt"},
      {L"\\??\\z:\\leaf", L"\\??\\z:\\", {}, L"leaf"},
      {L"\\??\\UNC\\server\\share\\dir\\f", L"\\??\\UNC\\server\\share\\", {L"dir"}, L"f"},
      {L"\\??\\unc\\s\\sh\\f", L"\\??\\unc\\s\\sh\\", {}, L"f"},
      {L"\\??\\C:\\dir\\file.txt:stream", L"\\??\\C:\\", {L"dir"}, L"file.txt:stream"},
      {L"\\??\\C:\\a\\...\\b", L"\\??\\C:\\", {L"a", L"..."}, L"b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name);
    std::optional<PlainFileName> plain = ParsePlainFileName(c.name);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->root, c.root);
    EXPECT_EQ(plain->folders, c.folders);
    EXPECT_EQ(plain->leaf, c.leaf);
  }
}

TEST(PlainFileNameTest, RefusesWhatTheRulesCannotSpeakAbout) {
  const std::wstring_view refused[] = {
      L"",
      L"\\??\\C:\\",                                        // no leaf
      L"\\??\\C:",                                          // the drive itself
      L"\\??\\C:\\a\\..\\b",                                // up a folder
      L"\\??\\C:\\a\\.\\b",                                 // the same folder
      L"\\??\\C:\\a\\..",                                   // a trailing ".."
      L"\\??\\C:\\a\\\\b",                                  // an empty component
      L"\\??\\C:\\a\\",                                     // a trailing backslash
      L"\\??\\C:\\a:$I30:$INDEX_ALLOCATION\\b",             // a folder by its stream
      L"\\??\\GLOBALROOT\\Device\\HarddiskVolume1\\a",      // another root
      L"\\??\\Global\\C:\\a",
      L"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\a",
      L"\\??\\pipe\\name",                                  // pipes are taken apart
      L"\\Device\\HarddiskVolume1\\a",
      L"\\DosDevices\\C:\\a",
      L"\\??\\UNC\\server\\",                               // no share
      L"\\??\\UNC\\server\\share\\",                        // no leaf
      L"\\??\\UNC\\..\\share\\a",
      L"\\??\\CC:\\a",
      L"\\??\\1:\\a",
      L"C:\\a",
      std::wstring_view(L"\\??\\C:\\a\0b", 10),             // a NUL
  };
  for (std::wstring_view name : refused) {
    SCOPED_TRACE(testing::Message() << std::wstring(name).c_str());
    EXPECT_FALSE(ParsePlainFileName(name));
  }
}

TEST(PlainFileNameTest, DotComponents) {
  EXPECT_TRUE(HasDotComponent(L"\\??\\pipe\\..\\C:\\x"));
  EXPECT_TRUE(HasDotComponent(L"\\??\\C:\\a\\."));
  EXPECT_TRUE(HasDotComponent(L".."));
  EXPECT_FALSE(HasDotComponent(L"\\??\\C:\\a\\...\\.b\\c."));
  EXPECT_FALSE(HasDotComponent(L"\\??\\pipe\\name"));
}

TEST(PlainFileNameTest, RuleNameOfFinalPath) {
  EXPECT_EQ(RuleNameOfFinalPath(L"\\\\?\\C:\\probe\\outside").value_or(L"-"),
            L"\\??\\C:\\probe\\outside");
  EXPECT_EQ(RuleNameOfFinalPath(L"\\\\?\\UNC\\srv\\share\\a").value_or(L"-"),
            L"\\??\\UNC\\srv\\share\\a");
  EXPECT_FALSE(RuleNameOfFinalPath(L"\\\\?\\Volume{0}\\a"));
  EXPECT_FALSE(RuleNameOfFinalPath(L"\\Device\\HarddiskVolume1\\a"));
  EXPECT_FALSE(RuleNameOfFinalPath(L"C:\\a"));
}

}  // namespace
}  // namespace sandbox
