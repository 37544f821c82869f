// The command line: a process's raw command line text, split by CommandLineToArgvW's
// rules and parsed into switches and arguments, and the quoting that builds a child's
// command line. The input is read as UTF-16 code units. The raw text must parse into a
// program and elements the parser keeps as they were given; every element quoted and
// joined behind a program must split back into exactly those elements.
#include <string>
#include <vector>

#include "base/command_line.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  std::wstring text;
  for (size_t i = 0; i + 1 < size; i += 2) {
    text += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
  }

  // The raw text as the process would receive it.
  const CommandLine parsed = CommandLine::FromRawText(text);
  FUZZ_ASSERT(!parsed.argv().empty());
  (void)parsed.ToString();
  for (const auto& [name, value] : parsed.GetSwitches()) {
    FUZZ_ASSERT(!name.empty());
    (void)value;
  }

  // The elements (NUL between them) quoted behind a program: they split back as they
  // were, whatever their quotes, backslashes and white space.
  std::vector<std::wstring> elements;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == L'\0') {
      elements.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The raw text is trimmed of the command line's white space set as a whole (a parsed
  // element is trimmed anyway); a last element of plain letters keeps that away from
  // the elements under test.
  std::wstring joined = L"prog.exe";
  for (const std::wstring& element : elements) joined += L' ' + CommandLine::QuoteArgument(element);
  joined += L" end";
  const CommandLine split = CommandLine::FromRawText(joined);
  FUZZ_ASSERT(split.raw_argv().size() == elements.size() + 2);
  for (size_t i = 0; i < elements.size(); ++i) FUZZ_ASSERT(split.raw_argv()[i + 1] == elements[i]);
  FUZZ_ASSERT(split.raw_argv().back() == L"end");

  return 0;
}
