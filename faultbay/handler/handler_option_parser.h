// HandlerOptionParser: a long-option parser with the conventions of the C library's
// getopt_long (no short options), for the crash handler's command line.
//
// The crash handler receives its options as UTF-8 strings and reads them in order:
//
//   static constexpr HandlerOptionParser::Option kOptions[] = {
//       {"database", HandlerOptionParser::kRequiredArgument, 258},
//       {"help", HandlerOptionParser::kNoArgument, -2},
//   };
//   HandlerOptionParser parser(kOptions, argv);
//   HandlerOptionParser::Result r;
//   while (parser.Next(&r)) {
//     if (r.code == HandlerOptionParser::kError) { print r.error; fail; }
//     switch (r.code) { case 258: database = r.value; break; ... }
//   }
//   // parser.arguments(): what was left that is not an option.
//
// Rules, as getopt_long applies them:
// - "--name=value" and "--name value" both give a required argument its value; the
//   separate form takes the next element whatever it looks like.
// - A long name may be abbreviated to any prefix that names one option alone; an
//   exact name always wins over longer names that start with it ("--monitor-self"
//   is that option even though "--monitor-self-argument" exists). An option marked
//   exact_name_only takes part only under its full name.
// - "--" ends the options: every later element is a plain argument.
// - Elements that are not options ("x", "-") are collected as plain arguments and
//   parsing goes on after them.
// - "-x" is a short option, and there are none: it is an error.
//
// The parser keeps no global state, so it can run more than once per process.
// Pure string logic: no Windows dependency.
#ifndef FAULTBAY_HANDLER_HANDLER_OPTION_PARSER_H_
#define FAULTBAY_HANDLER_HANDLER_OPTION_PARSER_H_

#include <stddef.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace faultbay {

class HandlerOptionParser {
 public:
  enum ArgumentKind { kNoArgument, kRequiredArgument };

  struct Option {
    const char* name;  // without the leading "--"
    ArgumentKind argument;
    int code;  // returned in Result::code; must not be kError
    // Recognised only when spelled out in full, never as an abbreviation (for options
    // that no one should reach by accident).
    bool exact_name_only = false;
  };

  // Result::code of a malformed element; Result::error then says what was wrong.
  static constexpr int kError = '?';

  struct Result {
    int code = 0;
    std::string value;  // the argument of a kRequiredArgument option
    std::string error;  // for kError: the diagnostic, without program name or newline
  };

  // `args` are the elements after the program name. `options` must outlive the
  // parser.
  HandlerOptionParser(std::span<const Option> options, std::vector<std::string> args);

  // The next option, in command-line order. False when every element has been read.
  // After a kError the caller normally stops; Next may still be called and goes on
  // with the following element.
  [[nodiscard]] bool Next(Result* result);

  // The plain arguments met so far (all of them, once Next has returned false).
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  // Parses args_[index_] (a "--" element other than "--" itself).
  void ParseLong(const std::string& element, Result* result);

  std::span<const Option> options_;
  std::vector<std::string> args_;
  size_t index_ = 0;
  bool options_ended_ = false;
  std::vector<std::string> arguments_;
};

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_HANDLER_OPTION_PARSER_H_
