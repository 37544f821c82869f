// SuperFastHash.
#include "quasar/app/super_fast_hash.h"

namespace quasar {

namespace {
inline uint32_t Get16Bits(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}
// The tail bytes are read as signed chars, as the reference code does on the
// platforms it was written for; this matters for bytes at or above 0x80.
inline uint32_t SignedByte(uint8_t b) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
}
}  // namespace

uint32_t SuperFastHash(const void* data, size_t length) {
  if (data == nullptr || length == 0 || length > 0x7fffffff) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t hash = static_cast<uint32_t>(length);
  const size_t remainder = length & 3;
  for (size_t blocks = length >> 2; blocks > 0; --blocks) {
    hash += Get16Bits(p);
    const uint32_t tmp = (Get16Bits(p + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    p += 4;
    hash += hash >> 11;
  }
  switch (remainder) {
    case 3:
      hash += Get16Bits(p);
      hash ^= hash << 16;
      hash ^= SignedByte(p[2]) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += Get16Bits(p);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += SignedByte(p[0]);
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
    default:
      break;
  }
  // Final avalanche.
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

}  // namespace quasar
