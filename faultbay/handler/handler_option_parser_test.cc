// Tests of the handler's long-option parser: getopt_long's conventions on byte
// strings.
#include "faultbay/handler/handler_option_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace faultbay {
namespace {

// Chosen for their overlaps: "monitor-self" is a whole name and also the start of two longer ones,
// and two names share "no-". The table has static storage, so it outlives every parser that refers
// to it.
constexpr HandlerOptionParser::Option kOptions[] = {
    {"annotation", HandlerOptionParser::kRequiredArgument, 256},
    {"monitor-self", HandlerOptionParser::kNoArgument, 261},
    {"monitor-self-annotation", HandlerOptionParser::kRequiredArgument, 262},
    {"monitor-self-argument", HandlerOptionParser::kRequiredArgument, 263},
    {"no-periodic-tasks", HandlerOptionParser::kNoArgument, 265},
    {"no-rate-limit", HandlerOptionParser::kNoArgument, 266},
    {"url", HandlerOptionParser::kRequiredArgument, 269},
    {"test-crash-after-start", HandlerOptionParser::kNoArgument, 270, /*exact_name_only=*/true},
    {"help", HandlerOptionParser::kNoArgument, -2},
};

// "code" or "code=value" or "?error" per result, then "| arg arg" for the arguments.
std::string Trace(const std::vector<std::string>& args) {
  // Runs one parser to the end and flattens all it returned into a string, so a case can check
  // codes, values, errors and their order with a single comparison.
  HandlerOptionParser parser(kOptions, args);
  HandlerOptionParser::Result result;
  std::string trace;
  while (parser.Next(&result)) {
    if (!trace.empty()) trace += " ";
    if (result.code == HandlerOptionParser::kError) {
      trace += "?" + result.error;
    } else {
      trace += std::to_string(result.code);
      // An empty value is normally left out, as it looks the same as no value. Codes 256 and 269
      // print the "=" regardless, so "--url=" shows up as "269=".
      if (!result.value.empty() || result.code == 256 || result.code == 269)
        trace += "=" + result.value;
    }
  }
  // Appended even when there were no options, which is why an empty command line traces as " |".
  trace += " |";
  for (const std::string& argument : parser.arguments()) trace += " " + argument;
  return trace;
}

// The near misses mark where an abbreviation becomes unique: "monitor-self-a" fits both
// "annotation" and "argument", while one letter more, "monitor-self-ar", would fit only the
// latter.
TEST(HandlerOptionParserTest, Table) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{}, " |"},
      {{"--annotation=k=v=w"}, "256=k=v=w |"},
      {{"--annotation", "k=v"}, "256=k=v |"},
      // The separate form takes the next element whatever it is.
      {{"--url", "--help"}, "269=--help |"},
      {{"--url="}, "269= |"},
      {{"--url"}, "?option '--url' requires an argument |"},
      {{"--help=1"}, "?option '--help' doesn't allow an argument |"},
      // An exact name wins over the longer names that start with it.
      {{"--monitor-self"}, "261 |"},
      {{"--monitor-self-arg=x"}, "263=x |"},
      {{"--monitor-self-a=x"},
       "?option '--monitor-self-a=x' is ambiguous; possibilities: '--monitor-self-annotation' "
       "'--monitor-self-argument' |"},
      {{"--no-r"}, "266 |"},
      {{"--no"}, "?option '--no' is ambiguous; possibilities: '--no-periodic-tasks' "
                 "'--no-rate-limit' |"},
      // An option taken only under its full name.
      {{"--test-crash-after-start"}, "270 |"},
      {{"--t"}, "?unrecognized option '--t' |"},
      {{"--test-crash-after-star"}, "?unrecognized option '--test-crash-after-star' |"},
      {{"--bogus"}, "?unrecognized option '--bogus' |"},
      {{"--bogus=1"}, "?unrecognized option '--bogus=1' |"},
      {{"--=x"}, "?unrecognized option '--=x' |"},
      {{"-h"}, "?invalid option -- 'h' |"},
      // Plain arguments are collected and parsing goes on after them.
      {{"a", "--help", "-", "b"}, "-2 | a - b"},
      {{"--", "--help", "x"}, " | --help x"},
      {{"--help", "--", "--"}, "-2 | --"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The brackets keep the element borders visible in a failure message: "[--url][--help]"
    // differs from "[--url --help]".
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(Trace(c.args), c.expected);
  }
}

// An error uses up only the element that caused it, so the option behind it is still read.
TEST(HandlerOptionParserTest, GoesOnAfterAnError) {
  HandlerOptionParser parser(kOptions, {"--bogus", "--help"});
  HandlerOptionParser::Result result;
  ASSERT_TRUE(parser.Next(&result));
  EXPECT_EQ(result.code, HandlerOptionParser::kError);
  ASSERT_TRUE(parser.Next(&result));
  EXPECT_EQ(result.code, -2);
  // The same Result was filled with an error by the first call; Next has to clear it before
  // reporting a good option.
  EXPECT_TRUE(result.error.empty());
  EXPECT_FALSE(parser.Next(&result));
}

}  // namespace
}  // namespace faultbay
