// The portable case-insensitive comparison of policy strings.
#include "sandbox/win/src/policy_engine/case_insensitive_compare.h"

namespace sandbox {
namespace {

// Pairs laid out upper, lower, upper, lower...: `first` is the first upper-case unit.
constexpr wchar_t PairUpcase(wchar_t c, wchar_t first) {
  // The parity is taken relative to `first`, because some runs start on an odd unit. With `first`
  // 0x139, unit 0x13A is at distance 1 and becomes 0x139, while 0x13B is at distance 2 and stays.
  return ((c - first) & 1) ? static_cast<wchar_t>(c - 1) : c;
}

wchar_t UpcaseOutsideAscii(wchar_t c) {
  if (c < 0x100) {
    // 0xF7 is the division sign, which has no case; subtracting 0x20 would turn it into the
    // multiplication sign, 0xD7.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<wchar_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    return c;
  }
  if (c < 0x180) {
    // The runs leave out units that would break the pairing, such as 0x130, 0x131, 0x138 and
    // 0x149, which are returned unchanged.
    if (c <= 0x12F) return PairUpcase(c, 0x100);
    if (c >= 0x132 && c <= 0x137) return PairUpcase(c, 0x132);
    if (c >= 0x139 && c <= 0x148) return PairUpcase(c, 0x139);
    if (c >= 0x14A && c <= 0x177) return PairUpcase(c, 0x14A);
    if (c >= 0x179 && c <= 0x17E) return PairUpcase(c, 0x179);
    return c;
  }
  if (c >= 0x3AC && c <= 0x3CE) {
    if (c == 0x3AC) return 0x386;
    if (c <= 0x3AF) return static_cast<wchar_t>(c - 0x25);  // 0x3AD..0x3AF -> 0x388..0x38A
    // 0x3C2, the final sigma, is left as it is: 0x3A2, where the subtraction would land, is not a
    // letter.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<wchar_t>(c - 0x20);
    if (c == 0x3CC) return 0x38C;
    if (c >= 0x3CD) return static_cast<wchar_t>(c - 0x3F);  // 0x3CD..0x3CE -> 0x38E..0x38F
    return c;
  }
  if (c >= 0x430 && c <= 0x44F) return static_cast<wchar_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<wchar_t>(c - 0x50);
  if (c >= 0x460 && c <= 0x481) return PairUpcase(c, 0x460);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<wchar_t>(c - 0x20);
  return c;
}

bool PortableEqual(const void*, const wchar_t* a, const wchar_t* b, uint32_t length) {
  // Exactly `length` units are compared, with no stop at a terminator, so length 0 gives true.
  for (uint32_t i = 0; i < length; ++i) {
    const wchar_t x = a[i];
    const wchar_t y = b[i];
    if (x == y) continue;
    if (PortableUpcase(x) != PortableUpcase(y)) return false;
  }
  return true;
}

}  // namespace

wchar_t PortableUpcase(wchar_t c) {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c;
  return UpcaseOutsideAscii(c);
}

StringComparer PortableStringComparer() { return StringComparer{&PortableEqual, nullptr}; }

}  // namespace sandbox
