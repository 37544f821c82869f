// UUID text form, parsing and random generation.
#include "faultbay/client/uuid.h"

#include <stdio.h>
#include <string.h>

#include "faultbay/util/secure_random.h"

namespace faultbay {

namespace {

// Moves a 16-byte identifier between raw bytes, text and random values. Both InitializeFromString
// overloads run one parser template, which fills a local UUID and assigns it only once the whole
// text has passed. ToString prints the first three fields as numbers, so their bytes appear in the
// reverse of storage order, while comparisons use the stored bytes.
int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Parses `count` hex digits at `text[at]` as a big-endian number.
template <typename Char>
[[nodiscard]] bool ParseHex(std::basic_string_view<Char> text, size_t at, size_t count,
                            uint32_t* out) {
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    int digit = HexValue(static_cast<wchar_t>(text[at + i]));
    if (digit < 0) return false;
    // Eight digits, the longest run read in one call, exactly fill the 32 bits.
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  *out = value;
  return true;
}

template <typename Char>
[[nodiscard]] bool ParseUUID(std::basic_string_view<Char> text, UUID* uuid) {
  if (text.size() != 36) return false;
  for (size_t dash : {8u, 13u, 18u, 23u}) {
    if (text[dash] != static_cast<Char>('-')) return false;
  }
  UUID parsed;
  uint32_t v;
  if (!ParseHex(text, 0, 8, &v)) return false;
  parsed.data_1 = v;
  if (!ParseHex(text, 9, 4, &v)) return false;
  parsed.data_2 = static_cast<uint16_t>(v);
  if (!ParseHex(text, 14, 4, &v)) return false;
  parsed.data_3 = static_cast<uint16_t>(v);
  // The last two groups are byte arrays, so they are read pair by pair in text order: characters
  // 19 to 22, then 24 to 35.
  for (size_t i = 0; i < 2; ++i) {
    if (!ParseHex(text, 19 + 2 * i, 2, &v)) return false;
    parsed.data_4[i] = static_cast<uint8_t>(v);
  }
  for (size_t i = 0; i < 6; ++i) {
    if (!ParseHex(text, 24 + 2 * i, 2, &v)) return false;
    parsed.data_5[i] = static_cast<uint8_t>(v);
  }
  *uuid = parsed;
  return true;
}

}  // namespace

void UUID::InitializeFromBytes(const uint8_t bytes[16]) {
  // The structure is packed and the target is little-endian, so the raw layout is
  // the in-memory layout.
  memcpy(this, bytes, sizeof(*this));
}

bool UUID::InitializeFromString(std::string_view text) { return ParseUUID(text, this); }

bool UUID::InitializeFromString(std::wstring_view text) { return ParseUUID(text, this); }

void UUID::InitializeWithNew() {
  uint8_t bytes[16];
  SecureRandomBytes(bytes, sizeof(bytes));
  InitializeFromBytes(bytes);
  // Both edits must follow the copy, which overwrites every byte. The masks keep the random low
  // bits: a data_3 of 0xABCD becomes 0x4BCD, and a data_4[0] of 0xFF becomes 0xBF.
  data_3 = static_cast<uint16_t>(0x4000 | (data_3 & 0x0FFF));
  data_4[0] = static_cast<uint8_t>(0x80 | (data_4[0] & 0x3F));
}

std::string UUID::ToString() const {
  char text[37];
  snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           static_cast<unsigned>(data_1), data_2, data_3, data_4[0], data_4[1], data_5[0],
           data_5[1], data_5[2], data_5[3], data_5[4], data_5[5]);
  return std::string(text, 36);
}

std::wstring UUID::ToWString() const {
  std::string narrow = ToString();
  return std::wstring(narrow.begin(), narrow.end());
}

bool UUID::IsZero() const {
  static const UUID kZero;
  return *this == kZero;
}

bool UUID::operator==(const UUID& other) const {
  return memcmp(this, &other, sizeof(*this)) == 0;
}

bool UUID::operator<(const UUID& other) const {
  // This is byte order, not numeric order: a data_1 of 0x100 is stored as 00 01 00 00 and sorts
  // before 1, stored as 01 00 00 00.
  return memcmp(this, &other, sizeof(*this)) < 0;
}

}  // namespace faultbay
