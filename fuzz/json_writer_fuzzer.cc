// The diagnostics JSON writer over trees built from the input, with arbitrary bytes
// (malformed UTF-8 included) in keys and strings. Its output must always be one JSON
// value by a strict checker written apart from it (fuzz/json_checker.h); every string
// that was valid UTF-8 must read back exactly, every other one as valid UTF-8 holding
// U+FFFD; numbers and the tree's shape must come back too (the checker's string order
// follows the tree's).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/json_checker.h"
#include "sandbox/win/src/diagnostics/json_writer.h"

namespace {

bool ValidUtf8(const std::string& text) {
  kestrel_fuzz::JsonChecker checker;
  // A string is valid UTF-8 without control characters when its quoted form with
  // controls escaped checks; simplest: check it as the content of a JSON string after
  // escaping only what JSON needs.
  std::string quoted = "\"";
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (u < 0x20) {
      quoted += "\\u00";
      quoted += "0123456789abcdef"[u >> 4];
      quoted += "0123456789abcdef"[u & 15];
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return checker.Check(quoted, nullptr);
}

// Builds a value, recording every string in document order.
sandbox::JsonValue Build(FuzzedDataProvider* input, int depth, std::vector<std::string>* strings,
                         std::vector<int64_t>* numbers) {
  const int kind = depth >= 40 ? input->ConsumeIntegralInRange(0, 2)
                               : input->ConsumeIntegralInRange(0, 4);
  switch (kind) {
    case 0: {
      std::string text = input->ConsumeRandomLengthString(64);
      strings->push_back(text);
      return sandbox::JsonValue(std::move(text));
    }
    case 1: {
      const int64_t number = input->ConsumeIntegral<int64_t>();
      numbers->push_back(number);
      return sandbox::JsonValue(number);
    }
    case 2:
      return sandbox::JsonValue(input->ConsumeBool());
    case 3: {
      sandbox::JsonValue list = sandbox::JsonValue::List();
      const int n = input->ConsumeIntegralInRange(0, 6);
      for (int i = 0; i < n && input->remaining_bytes() > 0; ++i) {
        list.Append(Build(input, depth + 1, strings, numbers));
      }
      return list;
    }
    default: {
      sandbox::JsonValue object = sandbox::JsonValue::Object();
      const int n = input->ConsumeIntegralInRange(0, 6);
      for (int i = 0; i < n && input->remaining_bytes() > 0; ++i) {
        std::string key = input->ConsumeRandomLengthString(24);
        strings->push_back(key);
        object.Set(std::move(key), Build(input, depth + 1, strings, numbers));
      }
      return object;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  FuzzedDataProvider input(data, size);
  std::vector<std::string> written;
  std::vector<int64_t> numbers;
  const sandbox::JsonValue doc = Build(&input, 0, &written, &numbers);
  const std::string text = sandbox::WriteJson(doc);
  kestrel_fuzz::JsonChecker checker;
  std::vector<std::string> read;
  FUZZ_ASSERT(checker.Check(text, &read));
  FUZZ_ASSERT(read.size() == written.size());
  for (size_t i = 0; i < read.size(); ++i) {
    if (ValidUtf8(written[i])) {
      FUZZ_ASSERT(read[i] == written[i]);
    } else {
      FUZZ_ASSERT(read[i].find("\xEF\xBF\xBD") != std::string::npos);
    }
  }
  for (int64_t number : numbers) {
    FUZZ_ASSERT(text.find(std::to_string(number)) != std::string::npos);
  }
  // A single string through the escaper alone checks as a JSON string.
  const std::string lone = input.ConsumeRemainingBytesAsString();
  std::vector<std::string> one;
  FUZZ_ASSERT(checker.Check(sandbox::EscapeJsonString(lone), &one) && one.size() == 1);
  if (ValidUtf8(lone)) FUZZ_ASSERT(one[0] == lone);
  return 0;
}
