// The parsed form of a command line: program, switches and plain arguments.
//
// One process-wide instance is made from GetCommandLineW at start-up; ordinary copies
// are built for child processes and re-joined with ToString(), whose text
// CommandLineToArgvW splits back into the same elements.
//
//   CommandLine::InitFromProcess();
//   const CommandLine& cl = *CommandLine::ForCurrentProcess();
//   std::string type = cl.SwitchValueAscii("type");
//
// Switch names in lookups are fixed strings of the program and must be lower-case
// (a fatal check otherwise). Command lines themselves are never rejected.
#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CommandLine {
 public:
  using SwitchMap = std::map<std::string, std::wstring, std::less<>>;

  // An empty command line: program "", no switches, no arguments.
  CommandLine();
  // Parses `argv` (element 0 the program) as the process command line is parsed,
  // without the single-argument mode (that needs the raw text).
  explicit CommandLine(const std::vector<std::wstring>& argv);
  CommandLine(const CommandLine&) = default;
  CommandLine& operator=(const CommandLine&) = default;

  // Creates and parses the process-wide instance. False when it already exists.
  [[nodiscard]] static bool InitFromProcess();
  // The process-wide instance, or null before InitFromProcess.
  static CommandLine* ForCurrentProcess();
  // Parses `raw` as if it were the process's command line text (the single-argument
  // mode included) into a fresh object. Used by InitFromProcess and by tests.
  static CommandLine FromRawText(std::wstring_view raw);
  // Test seam: forgets the process-wide instance so that a test can make another.
  static void ResetForTesting();

  const std::wstring& GetProgram() const { return argv_[0]; }
  void SetProgramPath(std::wstring_view path);

  void AddSwitch(std::string_view switch_text, std::wstring_view value = {});
  void AddSwitchAscii(std::string_view switch_text, std::string_view value);
  void AddArgument(std::wstring_view argument);

  bool ContainsSwitch(std::string_view name) const;
  std::wstring SwitchValueNative(std::string_view name) const;
  std::string SwitchValueAscii(std::string_view name) const;
  std::wstring SwitchValuePath(std::string_view name) const;
  void EraseSwitch(std::string_view name);

  const SwitchMap& GetSwitches() const { return switches_; }
  std::vector<std::wstring> GetArgs() const;
  const std::vector<std::wstring>& argv() const { return argv_; }
  // The elements exactly as the process received them, split as CommandLineToArgvW
  // splits (nothing trimmed, lower-cased or moved); empty for a command line built
  // from elements. For a program part with option rules of its own.
  const std::vector<std::wstring>& raw_argv() const { return raw_argv_; }
  bool has_single_argument() const { return has_single_argument_; }

  std::wstring ToString() const;

  // Quotes one element for a Windows command line (see ToString).
  static std::wstring QuoteArgument(std::wstring_view text);
  // The number rule for numeric switch values: optional "+", decimal digits only, no
  // leading white space, at most 4294967295.
  [[nodiscard]] static std::optional<uint32_t> ParseUnsignedDecimal(std::wstring_view text);
  // Trims the command line's white space set from both ends.
  static std::wstring_view TrimWhitespace(std::wstring_view text);
  // Length of the switch prefix of `text` ("--", "-" or "/"), 0 when it is no switch.
  static size_t SwitchPrefixLength(std::wstring_view text);

 private:
  void ParseElements(const std::vector<std::wstring>& elements);
  void ParseSingleArgument(const std::wstring& switch_string);

  std::wstring_view raw_command_line_string_;
  bool has_single_argument_ = false;
  std::vector<std::wstring> argv_;
  std::vector<std::wstring> raw_argv_;
  SwitchMap switches_;
  size_t first_argument_index_ = 1;
};

#endif  // BASE_COMMAND_LINE_H_
