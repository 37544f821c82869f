// UUID: the 16-byte identifier of a crash report and of a database's client.
//
// The raw layout is what the metadata and settings files and the minidump streams
// store: data_1 (u32), data_2 (u16), data_3 (u16) as little-endian integers, then
// data_4 (2 bytes) and data_5 (6 bytes) as they are. The text form is 36 lower-case
// hex characters, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
//
//   UUID id;
//   id.InitializeWithNew();                     // version 4, random
//   std::string text = id.ToString();
//   UUID back;
//   bool ok = back.InitializeFromString(text);  // upper-case digits are accepted too
#ifndef FAULTBAY_CLIENT_UUID_H_
#define FAULTBAY_CLIENT_UUID_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace faultbay {

#pragma pack(push, 1)
struct UUID {
  // Sets every byte from raw storage (little-endian integer fields).
  void InitializeFromBytes(const uint8_t bytes[16]);
  // Parses the 36-character text form. False (and *this unchanged) unless the text
  // is exactly 36 characters: five groups of 8, 4, 4, 4 and 12 hex digits joined by
  // '-'. No signs, blanks or "0x" prefixes are accepted.
  [[nodiscard]] bool InitializeFromString(std::string_view text);
  [[nodiscard]] bool InitializeFromString(std::wstring_view text);
  // 16 bytes from the secure generator, then marked as version 4, variant 10.
  void InitializeWithNew();

  // Lower-case text form, 36 characters.
  std::string ToString() const;
  std::wstring ToWString() const;
  bool IsZero() const;

  bool operator==(const UUID& other) const;
  bool operator!=(const UUID& other) const { return !(*this == other); }
  bool operator<(const UUID& other) const;

  uint32_t data_1 = 0;
  uint16_t data_2 = 0;
  uint16_t data_3 = 0;
  uint8_t data_4[2] = {};
  uint8_t data_5[6] = {};
};
#pragma pack(pop)

static_assert(sizeof(UUID) == 16, "UUID is stored raw in files");
static_assert(offsetof(UUID, data_2) == 4);
static_assert(offsetof(UUID, data_3) == 6);
static_assert(offsetof(UUID, data_4) == 8);
static_assert(offsetof(UUID, data_5) == 10);

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_UUID_H_
