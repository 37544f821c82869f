// Paul Hsieh's SuperFastHash, 32-bit. The launcher hashes the machine identifier with
// it to split browsers on the pre-release channels into two pre-read groups, so the
// result must stay bit-for-bit the same across builds and platforms.
#ifndef QUASAR_APP_SUPER_FAST_HASH_H_
#define QUASAR_APP_SUPER_FAST_HASH_H_

#include <stddef.h>
#include <stdint.h>

namespace quasar {

// The hash of `length` bytes at `data`; the initial value is the byte length. An
// empty input hashes to 0. Inputs longer than INT32_MAX bytes are not supported.
uint32_t SuperFastHash(const void* data, size_t length);

}  // namespace quasar

#endif  // QUASAR_APP_SUPER_FAST_HASH_H_
