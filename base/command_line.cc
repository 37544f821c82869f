// Parsing and re-joining of Windows command lines: the portable part. The splitting
// of the raw text and the process's own text come from the platform
// (base/command_line_platform.h: command_line_win.cc in the program).
#include "base/command_line.h"

#include <algorithm>

#include "base/command_line_platform.h"
#include "base/logging.h"
#include "base/strings/utf_convert.h"

namespace {

// Written by InitFromProcess and ResetForTesting without a lock, so neither may run while another
// thread uses the instance.
CommandLine* g_current_process = nullptr;

bool IsCommandLineWhitespace(wchar_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool IsLowerCaseAscii(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The key of a switch element: the text after its prefix up to the first "=".
std::wstring_view ElementKey(std::wstring_view element) {
  // For "--a=1" the prefix length is 2 and the key is "a". The result is a view into the element
  // and must not outlive it.
  size_t prefix = CommandLine::SwitchPrefixLength(element);
  std::wstring_view rest = element.substr(prefix);
  return rest.substr(0, rest.find(L'='));
}

}  // namespace

// One empty element is made up front so that argv_[0], the program, exists on every path;
// first_argument_index_ starts at 1, just behind it.
CommandLine::CommandLine() : argv_(1) {}

CommandLine::CommandLine(const std::vector<std::wstring>& argv) : argv_(1) {
  if (!argv.empty()) SetProgramPath(argv[0]);
  ParseElements(argv);
}

bool CommandLine::InitFromProcess() {
  if (g_current_process) return false;
  g_current_process = new CommandLine(FromRawText(command_line_internal::ProcessCommandLineText()));
  return true;
}

CommandLine* CommandLine::ForCurrentProcess() { return g_current_process; }

void CommandLine::ResetForTesting() {
  delete g_current_process;
  g_current_process = nullptr;
}

CommandLine CommandLine::FromRawText(std::wstring_view raw_text) {
  CommandLine cl;
  // raw_command_line_string_ is only a view, so this local owns the text while ParseElements runs.
  // The view is emptied again before the local goes out of scope.
  std::wstring raw(TrimWhitespace(raw_text));
  if (raw.empty()) return cl;
  cl.raw_command_line_string_ = raw;
  std::vector<std::wstring> elements = command_line_internal::SplitCommandLineText(raw);
  if (!elements.empty()) cl.SetProgramPath(elements[0]);
  cl.ParseElements(elements);
  cl.raw_command_line_string_ = {};
  // The move has to come after ParseElements, which still reads the elements.
  cl.raw_argv_ = std::move(elements);
  return cl;
}

std::wstring_view CommandLine::TrimWhitespace(std::wstring_view text) {
  size_t b = 0;
  while (b < text.size() && IsCommandLineWhitespace(text[b])) ++b;
  size_t e = text.size();
  while (e > b && IsCommandLineWhitespace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

size_t CommandLine::SwitchPrefixLength(std::wstring_view text) {
  // "--" is tried before "-", or "--x" would report a length of 1. A lone "-" or "/" gives 0
  // because the text must be longer than its prefix. A lone "--" fails the first test but passes
  // the second and gives 1, so ParseElements and ToString look for it before they ask for the
  // length.
  for (std::wstring_view prefix : {std::wstring_view(L"--"), std::wstring_view(L"-"),
                                   std::wstring_view(L"/")}) {
    if (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix) {
      return prefix.size();
    }
  }
  return 0;
}

void CommandLine::SetProgramPath(std::wstring_view path) {
  argv_[0] = std::wstring(TrimWhitespace(path));
}

void CommandLine::ParseElements(const std::vector<std::wstring>& elements) {
  bool parse_switches = true;
  for (size_t i = 1; i < elements.size(); ++i) {
    // Trimming also reaches text that was quoted: the element " --a" becomes "--a" and is read as
    // a switch.
    std::wstring arg(TrimWhitespace(elements[i]));
    // The "--" is itself stored as an argument, because the flag is already off at the next test.
    // ToString therefore writes it back, and a second parse stops at the same place.
    if (arg == L"--") parse_switches = false;
    // "--=..." names no switch: read as one, it would be written back as "--", the end
    // of the switches, and the child would take every later switch for an argument.
    if (parse_switches && SwitchPrefixLength(arg) != 0 && arg.compare(0, 3, L"--=") != 0) {
      // Splitting at the first "=" leaves later ones in the value: "/Foo=Bar=Baz" gives "/Foo" and
      // "Bar=Baz".
      size_t eq = arg.find(L'=');
      std::wstring switch_string = arg.substr(0, eq);
      std::wstring value = eq == std::wstring::npos ? std::wstring() : arg.substr(eq + 1);
      // The raw text is empty when the vector constructor parses, so the name is an ordinary
      // switch there. The comparison runs before lower-casing, so "--Single-Argument" is an
      // ordinary switch too.
      if (!raw_command_line_string_.empty() &&
          switch_string.substr(SwitchPrefixLength(switch_string)) == L"single-argument") {
        ParseSingleArgument(switch_string);
        return;
      }
      AddSwitch(WideToUTF8(switch_string), value);
    } else {
      AddArgument(arg);
    }
  }
}

void CommandLine::ParseSingleArgument(const std::wstring& switch_string) {
  // Arguments collected so far are dropped, while the switches below the index stay: "p x
  // --single-argument y" keeps "y" alone.
  argv_.resize(first_argument_index_);
  std::wstring_view raw = raw_command_line_string_;
  size_t first = raw.find_first_not_of(L' ');
  if (first == std::wstring_view::npos) return;
  bool quoted = raw[first] == L'"';
  // The search starts behind the program text, so a program path that contains the switch's text
  // cannot match. The 2 counts the quotes that the split removed from argv_[0].
  size_t switches_and_args_start = first + argv_[0].size() + (quoted ? 2 : 0);
  if (switches_and_args_start >= raw.size()) return;
  // A program text with embedded or unbalanced quotes breaks the offset arithmetic;
  // such a line gets no single argument rather than ending the process.
  if (quoted && raw[switches_and_args_start - 1] != L'"') {
    LOG(WARNING) << "single-argument: program text is not a simple quoted path";
    return;
  }
  size_t found = raw.find(switch_string, switches_and_args_start);
  if (found == std::wstring_view::npos) return;
  // The 1 steps over a single separator. In "p --single-argument x y" the switch is found at 2 and
  // is 17 long, so the argument starts at 20 and is "x y", inner quotes and spaces untouched. With
  // nothing behind the switch, the return below leaves has_single_argument_ false.
  size_t arg_position = found + switch_string.size() + 1;
  if (arg_position >= raw.size()) return;
  has_single_argument_ = true;
  AddArgument(raw.substr(arg_position));
}

void CommandLine::AddSwitch(std::string_view switch_text, std::wstring_view value) {
  std::string key(switch_text);
  // Only A to Z are folded, so other UTF-8 bytes stay as they are and the value keeps its case.
  // The lookups rely on the stored names having no upper-case ASCII letters.
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::wstring element = UTF8ToWide(key);
  size_t prefix_length = SwitchPrefixLength(element);
  std::string map_key = key.substr(std::min(prefix_length, key.size()));
  // A repeated switch replaces the value here but adds another element to argv_: after "--a=1
  // --a=2" the map holds "2" and both elements remain.
  switches_[map_key] = std::wstring(value);
  if (prefix_length == 0) element = L"--" + element;
  if (!value.empty()) {
    element += L"=";
    element += value;
  }
  // The switch goes behind earlier switches and ahead of all arguments, so "prog --a=1 x --a=2" is
  // kept as prog, --a=1, --a=2, x. The index must grow with each insertion, since GetArgs and
  // EraseSwitch divide argv_ there.
  argv_.insert(argv_.begin() + static_cast<std::ptrdiff_t>(first_argument_index_), element);
  ++first_argument_index_;
}

void CommandLine::AddSwitchAscii(std::string_view switch_text, std::string_view value) {
  AddSwitch(switch_text, UTF8ToWide(value));
}

void CommandLine::AddArgument(std::wstring_view argument) { argv_.emplace_back(argument); }

bool CommandLine::ContainsSwitch(std::string_view name) const {
  // An upper-case name could never match a stored key; the check makes that mistake fatal instead
  // of reporting the switch as absent.
  CHECK(IsLowerCaseAscii(name)) << name;
  return switches_.find(name) != switches_.end();
}

std::wstring CommandLine::SwitchValueNative(std::string_view name) const {
  CHECK(IsLowerCaseAscii(name)) << name;
  auto it = switches_.find(name);
  return it == switches_.end() ? std::wstring() : it->second;
}

std::string CommandLine::SwitchValueAscii(std::string_view name) const {
  std::wstring value = SwitchValueNative(name);
  // One non-ASCII character empties the whole result; whatever passes narrows to char without
  // loss.
  if (!IsStringASCII(value)) return {};
  return std::string(value.begin(), value.end());
}

std::wstring CommandLine::SwitchValuePath(std::string_view name) const {
  return SwitchValueNative(name);
}

void CommandLine::EraseSwitch(std::string_view name) {
  CHECK(IsLowerCaseAscii(name)) << name;
  auto it = switches_.find(name);
  if (it == switches_.end()) return;
  switches_.erase(it);
  std::wstring wide_name = UTF8ToWide(name);
  size_t removed = 0;
  // An erase moves the next element into slot i, so i advances only when nothing was removed.
  // Arguments lie past the bound, so an "--a" that follows "--" is kept.
  for (size_t i = 1; i < first_argument_index_;) {
    if (ElementKey(argv_[i]) == wide_name) {
      argv_.erase(argv_.begin() + static_cast<std::ptrdiff_t>(i));
      --first_argument_index_;
      ++removed;
    } else {
      ++i;
    }
  }
  CHECK(removed > 0) << "switch in the map without an element";
}

std::vector<std::wstring> CommandLine::GetArgs() const {
  return std::vector<std::wstring>(
      argv_.begin() + static_cast<std::ptrdiff_t>(std::min(first_argument_index_, argv_.size())),
      argv_.end());
}

std::wstring CommandLine::ToString() const {
  // An empty program stays empty: there is nothing to start, and "" would split
  // back into an element that was never there.
  std::wstring program = argv_[0].empty() ? std::wstring() : QuoteArgument(argv_[0]);
  std::wstring rest;
  bool parse_switches = true;
  for (size_t i = 1; i < argv_.size(); ++i) {
    const std::wstring& element = argv_[i];
    if (element == L"--") parse_switches = false;
    if (!rest.empty() || i > 1) rest += L' ';
    const size_t eq = element.find(L'=');
    if (parse_switches && SwitchPrefixLength(element) != 0 &&
        element.substr(0, eq).find_first_of(L" \t\"") != std::wstring::npos) {
      // A switch whose name holds white space or a quote is written as one quoted
      // element: bare, "--x --type=renderer" would split into two switches.
      rest += QuoteArgument(element);
    } else if (parse_switches && SwitchPrefixLength(element) != 0) {
      // Only the value is quoted here, as in --v="a b"; the same element after "--" is an argument
      // and is quoted whole.
      rest += element.substr(0, eq);
      if (eq != std::wstring::npos) {
        rest += L'=';
        if (eq + 1 < element.size()) rest += QuoteArgument(element.substr(eq + 1));
      }
    } else if (has_single_argument_) {
      // The text goes out unquoted because ParseSingleArgument takes it back verbatim from the raw
      // line.
      rest += L"--single-argument ";
      rest += element;
    } else {
      rest += QuoteArgument(element);
    }
  }
  if (rest.empty()) return program;
  return program + L" " + rest;
}

std::wstring CommandLine::QuoteArgument(std::wstring_view text) {
  // An empty element is written as "" so that it survives the split back; left bare it
  // would vanish from the child's command line.
  if (text.empty()) return L"\"\"";
  if (text.find_first_of(L" \t\\\"") == std::wstring_view::npos) return std::wstring(text);
  std::wstring out = L"\"";
  for (size_t i = 0; i < text.size();) {
    if (text[i] == L'\\') {
      size_t j = i;
      while (j < text.size() && text[j] == L'\\') ++j;
      size_t run = j - i;
      // Backslashes act as escapes only in front of a quote, and the end of the text counts
      // because the closing quote lands there. In x\\"y the run of two becomes four and the quote
      // adds its own, which makes five before it.
      bool before_quote_or_end = j == text.size() || text[j] == L'"';
      out.append(before_quote_or_end ? 2 * run : run, L'\\');
      i = j;
    } else if (text[i] == L'"') {
      out += L"\\\"";
      ++i;
    } else {
      out += text[i++];
    }
  }
  out += L'"';
  return out;
}

std::optional<uint32_t> CommandLine::ParseUnsignedDecimal(std::wstring_view text) {
  size_t i = 0;
  bool ok = true;
  while (i < text.size() && ((text[i] >= 0x09 && text[i] <= 0x0D) || text[i] == L' ')) {
    // Leading white space is skipped but remembered, so " 5" still ends as nullopt.
    ok = false;
    ++i;
  }
  if (i < text.size() && text[i] == L'-') return std::nullopt;
  if (i < text.size() && text[i] == L'+') ++i;
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
    // Testing after each digit keeps the value small enough that the next step cannot wrap 64
    // bits; "4294967296" fails on its last digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return static_cast<uint32_t>(value);
}
