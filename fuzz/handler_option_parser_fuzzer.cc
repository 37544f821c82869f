// The crash handler's option parser over the handler's own option table and any
// elements (the input split at NUL bytes). Each call of Next must consume at least one
// element, so the loop ends within as many calls as there are elements; every value
// must come from an element; every plain argument must be an element; and an option
// marked exact_name_only must only be matched by its full name.
#include <algorithm>
#include <string>
#include <vector>

#include "faultbay/handler/handler_option_parser.h"
#include "fuzz/fuzz_support.h"

namespace {

using Parser = faultbay::HandlerOptionParser;

// The table of the handler (faultbay/handler/handler_options_win.cc), names and kinds.
constexpr Parser::Option kOptions[] = {
    {"annotation", Parser::kRequiredArgument, 1},
    {"attachment", Parser::kRequiredArgument, 2},
    {"database", Parser::kRequiredArgument, 3},
    {"initial-client-data", Parser::kRequiredArgument, 4},
    {"metrics-dir", Parser::kRequiredArgument, 5},
    {"monitor-self", Parser::kNoArgument, 6},
    {"monitor-self-annotation", Parser::kRequiredArgument, 7},
    {"monitor-self-argument", Parser::kRequiredArgument, 8},
    {"no-identify-client-via-url", Parser::kNoArgument, 9},
    {"no-periodic-tasks", Parser::kNoArgument, 10},
    {"no-rate-limit", Parser::kNoArgument, 11},
    {"no-upload-gzip", Parser::kNoArgument, 12},
    {"pipe-name", Parser::kRequiredArgument, 13},
    {"url", Parser::kRequiredArgument, 14},
    {"test-crash-after-start", Parser::kNoArgument, 15, true},
    {"help", Parser::kNoArgument, 16},
    {"version", Parser::kNoArgument, 17},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  std::vector<std::string> args;
  std::string_view rest = kestrel_fuzz::Bytes(data, size);
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  Parser parser(kOptions, args);
  Parser::Result result;
  size_t calls = 0;
  bool exact_seen = false;
  while (parser.Next(&result)) {
    ++calls;
    FUZZ_ASSERT(calls <= args.size());
    if (result.code == Parser::kError) {
      FUZZ_ASSERT(!result.error.empty());
      continue;
    }
    FUZZ_ASSERT(result.code >= 1 && result.code <= 17);
    const Parser::Option& option = kOptions[result.code - 1];
    if (option.argument == Parser::kRequiredArgument) {
      const bool from_an_element =
          std::any_of(args.begin(), args.end(), [&](const std::string& element) {
            return element.find(result.value) != std::string::npos;
          });
      FUZZ_ASSERT(from_an_element);
    }
    if (option.exact_name_only) exact_seen = true;
  }
  if (exact_seen) {
    const bool full_name_given =
        std::any_of(args.begin(), args.end(), [](const std::string& element) {
          return element.rfind("--test-crash-after-start", 0) == 0;
        });
    FUZZ_ASSERT(full_name_given);
  }
  for (const std::string& argument : parser.arguments()) {
    FUZZ_ASSERT(std::find(args.begin(), args.end(), argument) != args.end());
  }
  FUZZ_ASSERT(parser.arguments().size() <= args.size());
  return 0;
}
