// Unsigned decimal numbers as text, in the two forms the fallback crash handler needs:
// writing one into a fixed buffer without allocating (the crashing process formats its
// thread id this way), and reading a 64-bit one back by the command line's number rule.
//
//   wchar_t reserved[32];
//   size_t digits = FormatUnsignedDecimal(4294967295u, reserved, 32);  // 10, "4294967295"
//   std::optional<uint64_t> value = ParseUnsignedDecimal64(L"+18446744073709551615");
#ifndef QUASAR_APP_UNSIGNED_DECIMAL_TEXT_H_
#define QUASAR_APP_UNSIGNED_DECIMAL_TEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string_view>

namespace quasar {

// Writes `value` in decimal followed by a NUL into `buffer`, which holds `capacity`
// wide characters. Returns the number of digits written; 0 (and, when there is room,
// an empty string) when digits and NUL do not fit. Allocates nothing, takes no lock and
// calls nothing, so that it may run in a crashed process.
[[nodiscard]] size_t FormatUnsignedDecimal(uint32_t value, wchar_t* buffer, size_t capacity);

// The command line's rule for numeric values (an optional "+", then decimal digits
// only, no white space), with the 64-bit limit 18446744073709551615.
[[nodiscard]] std::optional<uint64_t> ParseUnsignedDecimal64(std::wstring_view text);

}  // namespace quasar

#endif  // QUASAR_APP_UNSIGNED_DECIMAL_TEXT_H_
