// SID bytes: the known-SID table, construction, validation and the string form.
#include "sandbox/win/src/security/sid.h"

#include <string.h>

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace sandbox {

namespace {

// Builds SIDs along two paths and decodes them again. Known, integrity and random SIDs go through
// FromParts, which lays out the bytes; existing SIDs are copied by FromBytes, to which
// FromSidPointer adds the length. Both paths check the sub-authority count before constructing a
// Sid, so the accessors and ToString index the bytes without bounds checks of their own.
struct KnownSidParts {
  uint8_t authority;
  uint8_t count;
  uint32_t sub[2];
};

// The row index is the KnownSid number, so rows must stay in enum order. Row 14, {5, 2, {32,
// 544}}, becomes S-1-5-32-544.
constexpr KnownSidParts kKnownSids[kKnownSidCount] = {
    {0, 1, {0, 0}},       {1, 1, {0, 0}},       {3, 1, {0, 0}},
    {5, 1, {2, 0}},       {5, 1, {3, 0}},       {5, 1, {4, 0}},
    {5, 1, {6, 0}},       {5, 1, {7, 0}},       {5, 1, {10, 0}},
    {5, 1, {11, 0}},      {5, 1, {12, 0}},      {5, 1, {18, 0}},
    {5, 1, {19, 0}},      {5, 1, {20, 0}},      {5, 2, {32, 544}},
    {5, 2, {32, 545}},    {5, 2, {32, 546}},    {16, 1, {0, 0}},
    {16, 1, {4096, 0}},   {16, 1, {8192, 0}},   {16, 1, {12288, 0}},
    {16, 1, {16384, 0}},  {5, 1, {33, 0}},      {3, 1, {4, 0}},
    {15, 2, {2, 1}},      {15, 2, {2, 2}},
};

constexpr size_t kHeaderSize = 8;

}  // namespace

std::optional<Sid> Sid::FromKnown(int number) {
  if (number < 0 || number >= kKnownSidCount) return std::nullopt;
  const KnownSidParts& parts = kKnownSids[number];
  // `count` cuts off the padding zero: row 3 must give S-1-5-2, not S-1-5-2-0.
  return FromParts(parts.authority,
                   std::vector<uint32_t>(parts.sub, parts.sub + parts.count));
}

Sid Sid::FromIntegrityRid(uint32_t rid) {
  std::optional<Sid> sid = FromParts(16, {rid});
  CHECK(sid) << "no integrity SID of RID " << rid;
  return std::move(*sid);
}

std::optional<Sid> Sid::FromParts(uint64_t authority, const std::vector<uint32_t>& subs) {
  if (subs.size() > kMaxSubAuthorities || authority >= (uint64_t{1} << 48)) return std::nullopt;
  std::vector<uint8_t> bytes(kHeaderSize + 4 * subs.size());
  bytes[0] = 1;
  bytes[1] = static_cast<uint8_t>(subs.size());
  // Most significant byte first: authority 5 is stored as 0, 0, 0, 0, 0, 5.
  for (int i = 0; i < 6; ++i) bytes[2 + i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
  for (size_t i = 0; i < subs.size(); ++i) {
    for (int b = 0; b < 4; ++b) {
      // Least significant byte first, unlike the authority: 544 (0x220) is stored as 0x20, 0x02,
      // 0, 0.
      bytes[kHeaderSize + 4 * i + b] = static_cast<uint8_t>(subs[i] >> (8 * b));
    }
  }
  return Sid(std::move(bytes));
}

std::optional<Sid> Sid::FromBytes(const void* data, size_t size) {
  if (!data || size < kHeaderSize) return std::nullopt;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The size must match exactly, so trailing bytes are refused too: a count of 2 needs 16 bytes.
  if (p[0] != 1 || p[1] > kMaxSubAuthorities || size != kHeaderSize + 4u * p[1]) {
    return std::nullopt;
  }
  return Sid(std::vector<uint8_t>(p, p + size));
}

std::optional<Sid> Sid::FromSidPointer(const void* sid) {
  if (!sid) return std::nullopt;
  const uint8_t* p = static_cast<const uint8_t*>(sid);
  // Bounds the count before it is used as a length, so at most 68 bytes are read from the pointer.
  if (p[0] != 1 || p[1] > kMaxSubAuthorities) return std::nullopt;
  return FromBytes(sid, kHeaderSize + 4u * p[1]);
}

Sid Sid::FromRandomBytes(const uint8_t (&random)[16]) {
  std::vector<uint32_t> subs(4);
  // Copies in native byte order, little-endian on Windows: bytes 1, 2, 3, 4 become 0x04030201.
  for (int i = 0; i < 4; ++i) memcpy(&subs[i], random + 4 * i, 4);
  std::optional<Sid> sid = FromParts(0, subs);
  CHECK(sid) << "no SID of four random sub-authorities";
  return std::move(*sid);
}

uint64_t Sid::authority() const {
  uint64_t value = 0;
  for (int i = 0; i < 6; ++i) value = (value << 8) | bytes_[2 + i];
  return value;
}

std::vector<uint32_t> Sid::sub_authorities() const {
  std::vector<uint32_t> subs(bytes_[1]);
  for (size_t i = 0; i < subs.size(); ++i) memcpy(&subs[i], &bytes_[kHeaderSize + 4 * i], 4);
  return subs;
}

std::string Sid::ToString() const {
  const uint64_t auth = authority();
  // Twelve hexadecimal digits hold the full 48-bit authority.
  std::string text = auth < (uint64_t{1} << 32) ? absl::StrCat("S-1-", auth)
                                                : absl::StrFormat("S-1-0x%012X", auth);
  for (uint32_t sub : sub_authorities()) absl::StrAppend(&text, "-", sub);
  return text;
}

}  // namespace sandbox
