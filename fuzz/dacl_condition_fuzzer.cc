// The conditional-ACE text made from a token security attribute (its name and values
// come from the browser's token). Any text made must read back, by the grammar of a
// conditional expression's equality test against a set of literals (strings in double
// quotes, which cannot hold a quote or a NUL; decimal integers), as exactly the name and
// the values given: no value may end its literal early and add to the condition.
#include <fuzzer/FuzzedDataProvider.h>

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sandbox/win/src/security/dacl_condition.h"

namespace {

using sandbox::ConditionValue;

// Reads "(NAME == {v,v,...})" back; nullopt when the text does not have that form.
std::optional<std::pair<std::wstring, std::vector<std::wstring>>> ReadBack(
    const std::wstring& text) {
  if (text.size() < 2 || text.front() != L'(' || text.compare(text.size() - 2, 2, L"})") != 0) {
    return std::nullopt;
  }
  const size_t op = text.find(L" == {");
  if (op == std::wstring::npos) return std::nullopt;
  std::wstring name = text.substr(1, op - 1);
  std::vector<std::wstring> values;
  size_t at = op + 5;
  const size_t end = text.size() - 2;
  while (at < end) {
    std::wstring value;
    if (text[at] == L'"') {
      const size_t close = text.find(L'"', at + 1);
      if (close == std::wstring::npos || close > end) return std::nullopt;
      value = text.substr(at, close + 1 - at);
      at = close + 1;
    } else {
      size_t digits = at;
      if (digits < end && text[digits] == L'-') ++digits;
      const size_t first = digits;
      while (digits < end && text[digits] >= L'0' && text[digits] <= L'9') ++digits;
      if (digits == first) return std::nullopt;
      value = text.substr(at, digits - at);
      at = digits;
    }
    values.push_back(value);
    if (at < end) {
      if (text[at] != L',') return std::nullopt;
      ++at;
      if (at == end) return std::nullopt;
    }
  }
  return std::make_pair(name, values);
}

std::wstring Wide(FuzzedDataProvider* input, size_t max) {
  const std::string bytes = input->ConsumeRandomLengthString(max * 2);
  std::wstring out(bytes.size() / 2, L'\0');
  memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  FuzzedDataProvider input(data, size);
  // Names as a policy gives them: a word of the attribute name alphabet.
  const std::wstring name = input.ConsumeBool() ? L"WIN://SYSAPPID" : L"ATTR";
  std::vector<ConditionValue> values;
  std::vector<std::wstring> expected;
  const int count = input.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < count; ++i) {
    switch (input.ConsumeIntegralInRange(0, 2)) {
      case 0: {
        const int64_t v = input.ConsumeIntegral<int64_t>();
        values.emplace_back(v);
        expected.push_back(std::to_wstring(v));
        break;
      }
      case 1: {
        const uint64_t v = input.ConsumeIntegral<uint64_t>();
        values.emplace_back(v);
        expected.push_back(std::to_wstring(v));
        break;
      }
      default: {
        std::wstring v = Wide(&input, 32);
        expected.push_back(L"\"" + v + L"\"");
        values.emplace_back(std::move(v));
        break;
      }
    }
  }
  const std::optional<std::wstring> text = sandbox::FormatDaclCondition(name, values);
  if (!text) return 0;
  // The text goes to AddConditionalAce as a NUL-terminated string.
  FUZZ_ASSERT(text->find(L'\0') == std::wstring::npos);
  const auto back = ReadBack(*text);
  FUZZ_ASSERT(back.has_value());
  FUZZ_ASSERT(back->first == name);
  FUZZ_ASSERT(back->second == expected);
  return 0;
}
