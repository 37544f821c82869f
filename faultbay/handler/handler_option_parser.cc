// Long-option parsing for the crash handler (see handler_option_parser.h).
#include "faultbay/handler/handler_option_parser.h"

#include <utility>

namespace faultbay {

// The parser owns the arguments but only refers to the options. args_ is not changed after this,
// so references into it stay valid while parsing.
HandlerOptionParser::HandlerOptionParser(std::span<const Option> options,
                                         std::vector<std::string> args)
    : options_(options), args_(std::move(args)) {}

// Clears the result first, so nothing from the previous option lingers. Every path moves index_
// forward, so a caller that goes on after errors still reaches the end.
bool HandlerOptionParser::Next(Result* result) {
  *result = Result();
  while (index_ < args_.size()) {
    const std::string& element = args_[index_];
    // The size test also covers an empty string and makes element[1] valid below. After "--", a
    // second "--" lands here as a plain argument.
    if (options_ended_ || element.size() < 2 || element[0] != '-') {
      // A plain argument ("-" alone included); getopt moves these behind the options
      // and goes on.
      arguments_.push_back(element);
      ++index_;
      continue;
    }
    // Must be tested before ParseLong, which would report an empty name as unrecognized.
    if (element == "--") {
      options_ended_ = true;
      ++index_;
      continue;
    }
    if (element[1] == '-') {
      ParseLong(element, result);
      return true;
    }
    // "-x...": there are no short options, so the first letter is already wrong.
    result->code = kError;
    result->error = std::string("invalid option -- '") + element[1] + "'";
    ++index_;
    return true;
  }
  return false;
}

void HandlerOptionParser::ParseLong(const std::string& element, Result* result) {
  // Advanced first, so every return leaves the option consumed and index_ points at a possible
  // separate value.
  ++index_;
  const std::string_view body = std::string_view(element).substr(2);
  const size_t equals = body.find('=');
  // Only the first '=' splits: "annotation=k=v=w" gives the value "k=v=w". Without one, npos takes
  // the whole body.
  const std::string_view name = body.substr(0, equals);

  const Option* match = nullptr;
  std::vector<const Option*> candidates;
  for (const Option& option : options_) {
    const std::string_view option_name(option.name);
    // An exact match overrides candidates already collected, so table order does not matter.
    if (option_name == name) {
      match = &option;
      break;
    }
    // An empty name is a prefix of everything, so "--=x" must not collect candidates.
    if (!name.empty() && !option.exact_name_only && option_name.substr(0, name.size()) == name)
      candidates.push_back(&option);
  }
  if (!match) {
    if (candidates.size() == 1) {
      match = candidates.front();
    } else if (candidates.size() > 1) {
      result->code = kError;
      result->error = "option '" + element + "' is ambiguous; possibilities:";
      for (const Option* candidate : candidates)
        result->error += std::string(" '--") + candidate->name + "'";
      return;
    } else {
      result->code = kError;
      result->error = "unrecognized option '" + element + "'";
      return;
    }
  }

  if (match->argument == kNoArgument) {
    // Tests for the '=' itself, so "--help=" is refused too.
    if (equals != std::string_view::npos) {
      result->code = kError;
      result->error = std::string("option '--") + match->name + "' doesn't allow an argument";
      return;
    }
    result->code = match->code;
    return;
  }

  // An empty value counts as given: "--url=" does not take the next element.
  if (equals != std::string_view::npos) {
    result->code = match->code;
    result->value = std::string(body.substr(equals + 1));
    return;
  }
  if (index_ >= args_.size()) {
    result->code = kError;
    result->error = std::string("option '--") + match->name + "' requires an argument";
    return;
  }
  result->code = match->code;
  result->value = args_[index_++];
}

}  // namespace faultbay
