/*
 * Checks that command lines are parsed into the expected elements, switches and arguments, and
 * that the text written back from them splits into the same elements again. Tables of literal
 * cases cover parsing, quoting and number reading. Two round-trip tests hand the output of
 * ToString to the system's CommandLineToArgvW, so quoting is judged by the real splitter and not
 * by this program's own reading. Each test builds its own CommandLine objects, so the process-wide
 * instance is not touched and the tests may run in any order.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

#include "base/win/scoped_local_memory_win.h"
#include "base/win/windows_include.h"

#include <shellapi.h>

namespace {

// One raw line with everything expected of it. The switches must be listed in name order, because
// they are compared with the contents of a std::map.
struct ParseCase {
  const wchar_t* raw;
  std::vector<std::wstring> argv;  // expected argv, program first
  std::vector<std::pair<std::string, std::wstring>> switches;
  std::vector<std::wstring> args;
  const wchar_t* to_string;
};

// The rows pin the edge cases: blank text still yields one empty program element, "--x=" loses its
// "=", and a single-argument switch with nothing behind it leaves the program alone.
TEST(CommandLineTest, ParsesTable) {
  const ParseCase cases[] = {
      {L"   \t  ", {L""}, {}, {}, L""},
      {L"prog --a=1 x --a=2", {L"prog", L"--a=1", L"--a=2", L"x"}, {{"a", L"2"}}, {L"x"},
       L"prog --a=1 --a=2 x"},
      {L"prog -- --a", {L"prog", L"--", L"--a"}, {}, {L"--", L"--a"}, L"prog -- --a"},
      {L"prog - /", {L"prog", L"-", L"/"}, {}, {L"-", L"/"}, L"prog - /"},
      {L"prog /Foo=Bar=Baz", {L"prog", L"/foo=Bar=Baz"}, {{"foo", L"Bar=Baz"}}, {},
       L"prog /foo=Bar=Baz"},
      {L"prog --x=", {L"prog", L"--x"}, {{"x", L""}}, {}, L"prog --x"},
      {L"prog -AbC=Value", {L"prog", L"-abc=Value"}, {{"abc", L"Value"}}, {},
       L"prog -abc=Value"},
      {L"\"C:\\dir\\p.exe\" --single-argument a \"b c\" --d",
       {L"C:\\dir\\p.exe", L"a \"b c\" --d"}, {}, {L"a \"b c\" --d"},
       L"\"C:\\dir\\p.exe\" --single-argument a \"b c\" --d"},
      {L"prog --single-argument", {L"prog"}, {}, {}, L"prog"},
      {L"prog --Single-Argument x", {L"prog", L"--single-argument", L"x"},
       {{"single-argument", L""}}, {L"x"}, L"prog --single-argument x"},
      {L"prog --v=\"a b\" c", {L"prog", L"--v=a b", L"c"}, {{"v", L"a b"}}, {L"c"},
       L"prog --v=\"a b\" c"},
  };
  for (const auto& c : cases) {
    // Names the failing row, which the expectations inside the loop would not show by themselves.
    SCOPED_TRACE(testing::Message() << "raw: " << testing::PrintToString(std::wstring(c.raw)));
    CommandLine cl = CommandLine::FromRawText(c.raw);
    EXPECT_EQ(cl.argv(), c.argv);
    std::vector<std::pair<std::string, std::wstring>> got(cl.GetSwitches().begin(),
                                                          cl.GetSwitches().end());
    EXPECT_EQ(got, c.switches);
    EXPECT_EQ(cl.GetArgs(), c.args);
    EXPECT_EQ(cl.ToString(), c.to_string);
  }
}

TEST(CommandLineTest, SingleArgumentFlag) {
  EXPECT_TRUE(CommandLine::FromRawText(L"p --single-argument x y").has_single_argument());
  EXPECT_FALSE(CommandLine::FromRawText(L"p --single-argument").has_single_argument());
  // A quoted program whose quotes do not close where expected: no argument, no crash.
  CommandLine odd = CommandLine::FromRawText(L"\"a\"b\" --single-argument x");
  EXPECT_FALSE(odd.has_single_argument());
}

// Covers both backslash rules: the one that ends "C:\a b\" is doubled because the closing quote
// follows it, while the one inside "a\b" is not.
TEST(CommandLineTest, QuoteArgumentTable) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"", L"\"\""},
      {L"plain", L"plain"},
      {L"a b", L"\"a b\""},
      {L"C:\\a b\\", L"\"C:\\a b\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\b", L"\"a\\b\""},
      {L"x\\\\\"y", L"\"x\\\\\\\\\\\"y\""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(in)));
    EXPECT_EQ(CommandLine::QuoteArgument(in), out);
  }
}

// ToString's text must split back into the same elements with the system's own
// CommandLineToArgvW.
TEST(CommandLineTest, ToStringRoundTripsThroughCommandLineToArgvW) {
  // The order matters: "--not-a-switch=x y" comes after "--", so ToString must treat it as an
  // argument and quote it whole.
  const std::vector<std::wstring> elements = {
      L"with space", L"quote\"inside", L"trailing\\", L"trailing two\\\\", L"",
      L"\\\"", L"tab\there", L"--", L"--not-a-switch=x y", L"back\\slash", L"\"\"",
  };
  CommandLine cl;
  cl.SetProgramPath(L"C:\\Program Files\\Kestrel\\kestrel.exe");
  // The value ends in a backslash and holds a space, so it is written as --user-data-dir="C:\a
  // b\\" and must split back with one backslash.
  cl.AddSwitch("--user-data-dir", L"C:\\a b\\");
  cl.AddSwitch("empty", L"");
  for (const auto& e : elements) cl.AddArgument(e);
  std::wstring text = cl.ToString();
  int count = 0;
  base::win::ScopedLocalMemory<LPWSTR> split(CommandLineToArgvW(text.c_str(), &count));
  ASSERT_TRUE(split.is_valid());
  std::vector<std::wstring> got(split.get(), split.get() + count);
  // The switch added as "empty" is expected with the default "--" prefix and no "=".
  std::vector<std::wstring> want = {L"C:\\Program Files\\Kestrel\\kestrel.exe",
                                    L"--user-data-dir=C:\\a b\\", L"--empty"};
  want.insert(want.end(), elements.begin(), elements.end());
  EXPECT_EQ(got, want) << testing::PrintToString(text);
}

// An element that parses as a switch but whose name holds white space or a quote stays
// one element in the text: it never becomes a second switch of the child's.
TEST(CommandLineTest, SwitchNamesWithWhiteSpaceOrQuotesStayOneElement) {
  // The elements are lower-case, prefixed switches with no plain argument among them, so parsing
  // neither rewrites nor moves them and the split can be compared with this same list.
  const std::vector<std::wstring> argv = {
      L"kestrel.exe", L"--x --type=renderer", L"--a\"b=c d", L"--tab\there", L"--plain=v w"};
  const CommandLine cl(argv);
  const std::wstring text = cl.ToString();
  int count = 0;
  base::win::ScopedLocalMemory<LPWSTR> split(CommandLineToArgvW(text.c_str(), &count));
  ASSERT_TRUE(split.is_valid());
  EXPECT_EQ(std::vector<std::wstring>(split.get(), split.get() + count), argv)
      << testing::PrintToString(text);
  const CommandLine again = CommandLine::FromRawText(text);
  // Had the first element been written bare, "--type=renderer" would have come back as a switch of
  // its own. It now parses as one switch named "x --type".
  EXPECT_FALSE(again.ContainsSwitch("type"));
  EXPECT_EQ(again.GetSwitches(), cl.GetSwitches());
}

TEST(CommandLineTest, ParseUnsignedDecimalTable) {
  // An empty optional marks text that must be refused. The last row is far above the limit and
  // checks that a long digit string is refused and does not wrap round to a small number.
  const std::pair<const wchar_t*, std::optional<uint32_t>> cases[] = {
      {L"+7", 7u},          {L"007", 7u},         {L"4294967295", 4294967295u},
      {L"4294967296", {}},  {L"12a", {}},         {L"", {}},
      {L"-1", {}},          {L" 5", {}},          {L"+", {}},
      {L"++1", {}},         {L"0", 0u},           {L"99999999999999999999", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(text)));
    EXPECT_EQ(CommandLine::ParseUnsignedDecimal(text), want);
  }
}

TEST(CommandLineTest, EraseSwitchRemovesEveryElement) {
  // "--A=2" is stored as "--a=2", so one call has to remove both elements while "/b" keeps its own
  // prefix.
  CommandLine cl = CommandLine::FromRawText(L"p --a=1 /b --A=2 x");
  cl.EraseSwitch("a");
  EXPECT_FALSE(cl.ContainsSwitch("a"));
  EXPECT_EQ(cl.argv(), (std::vector<std::wstring>{L"p", L"/b", L"x"}));
  // Erasing an absent switch changes nothing and must not trip the check for a missing element.
  cl.EraseSwitch("missing");
  EXPECT_EQ(cl.ToString(), L"p /b x");
}

TEST(CommandLineTest, SwitchValueAsciiDropsNonAscii) {
  CommandLine cl = CommandLine::FromRawText(L"p --type=renderer --name=caf\u00e9");
  EXPECT_EQ(cl.SwitchValueAscii("type"), "renderer");
  EXPECT_EQ(cl.SwitchValueAscii("name"), "");
  EXPECT_EQ(cl.SwitchValueNative("name"), L"caf\u00e9");
}

TEST(CommandLineTest, AddSwitchWithoutPrefix) {
  CommandLine cl;
  cl.AddSwitch("x", L"1");
  cl.AddArgument(L"arg");
  // Added after the argument, yet expected before it and in lower case.
  cl.AddSwitchAscii("--Later", "v");
  EXPECT_EQ(cl.argv(), (std::vector<std::wstring>{L"", L"--x=1", L"--later=v", L"arg"}));
}

TEST(CommandLineDeathTest, UpperCaseLookupIsFatal) {
  CommandLine cl;
  // The death test runs the lookup in a child process, so the fatal check does not end the test
  // run.
  EXPECT_DEATH(cl.ContainsSwitch("Type"), "");
}

}  // namespace
