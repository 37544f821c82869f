// Quoting of one command-line argument, checked against the system's own splitter.
#include "faultbay/client/append_quoted_argument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/win/scoped_local_memory_win.h"
#include "base/win/windows_include.h"

#include <shellapi.h>

namespace faultbay {
namespace {

std::vector<std::wstring> Split(const std::wstring& command_line) {
  int count = 0;
  base::win::ScopedLocalMemory<wchar_t*> elements(
      CommandLineToArgvW(command_line.c_str(), &count));
  std::vector<std::wstring> out;
  for (int i = 0; i < count; ++i) out.push_back(elements.get()[i]);
  return out;
}

TEST(AppendQuotedArgumentTest, Cases) {
  struct Case {
    const wchar_t* argument;
    const wchar_t* expected;
  } cases[] = {
      {L"plain", L"plain"},
      {L"back\\slash", L"back\\slash"},
      {L"", L"\"\""},
      {L"with space", L"\"with space\""},
      {L"tab\there", L"\"tab\there\""},
      {L"line\nfeed", L"\"line\nfeed\""},
      {L"vertical\vtab", L"\"vertical\vtab\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"quote\"alone", L"\"quote\\\"alone\""},
      // A trailing backslash doubles so that the closing quote stays a quote.
      {L"C:\\db dir\\", L"\"C:\\db dir\\\\\""},
      {L"two\\\\ \\\\", L"\"two\\\\ \\\\\\\\\""},
      // Backslashes before an inner quote double and escape it.
      {L"a\\\"b c", L"\"a\\\\\\\"b c\""},
      // Backslashes elsewhere are copied as they are.
      {L"a\\b c\\d", L"\"a\\b c\\d\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "argument of " << wcslen(c.argument) << " characters");
    std::wstring alone;
    AppendQuotedArgument(c.argument, &alone);
    EXPECT_EQ(alone, c.expected);

    // After a program name: one space, and the system splits it back out unchanged.
    std::wstring command_line = L"prog.exe";
    AppendQuotedArgument(c.argument, &command_line);
    EXPECT_EQ(command_line, std::wstring(L"prog.exe ") + c.expected);
    std::vector<std::wstring> split = Split(command_line);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[1], c.argument);
  }
}

TEST(AppendQuotedArgumentTest, SeveralArgumentsRoundTrip) {
  const std::vector<std::wstring> arguments = {
      L"C:\\Program Files\\Kestrel\\kestrel.exe", L"--database=C:\\Users\\a b\\Crash Reports\\",
      L"--annotation=k=v \"q\"", L"", L"--url=http://127.0.0.1/x?a=b&c=d", L"\\\\server\\share\\"};
  std::wstring command_line;
  for (const auto& a : arguments) AppendQuotedArgument(a, &command_line);
  EXPECT_EQ(Split(command_line), arguments);
}

}  // namespace
}  // namespace faultbay
