// Decimal text of unsigned numbers (see unsigned_decimal_text.h).
#include "quasar/app/unsigned_decimal_text.h"

namespace quasar {

size_t FormatUnsignedDecimal(uint32_t value, wchar_t* buffer, size_t capacity) {
  // Digits are produced from the lowest one up into a local array, then copied in
  // order; 10 digits hold any 32-bit value.
  wchar_t reversed[10];
  size_t digits = 0;
  do {
    reversed[digits++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (capacity < digits + 1) {
    if (capacity > 0) buffer[0] = L'\0';
    return 0;
  }
  for (size_t i = 0; i < digits; ++i) buffer[i] = reversed[digits - 1 - i];
  buffer[digits] = L'\0';
  return digits;
}

std::optional<uint64_t> ParseUnsignedDecimal64(std::wstring_view text) {
  if (!text.empty() && text.front() == L'+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr uint64_t kMax = UINT64_MAX;
  uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - L'0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace quasar
