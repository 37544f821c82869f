// Random bytes from the platform's cryptographically secure generator.
//
// Uses ProcessPrng from bcryptprimitives.dll when the system has it (Windows 10 and
// later), and BCryptGenRandom with the system-preferred generator otherwise (older
// Windows, and Wine, which ships no bcryptprimitives.dll). Both are the same kernel
// generator; the choice is made once per process.
//
//   uint8_t bytes[16];
//   SecureRandomBytes(bytes, sizeof(bytes));
#ifndef FAULTBAY_UTIL_SECURE_RANDOM_WIN_H_
#define FAULTBAY_UTIL_SECURE_RANDOM_WIN_H_

#include <stddef.h>

#include "faultbay/util/secure_random.h"

namespace faultbay {

enum class SecureRandomSource { kProcessPrng, kBCryptGenRandom };
// The generator chosen for this process (for tests and diagnostics).
SecureRandomSource SecureRandomSourceInUse();

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_SECURE_RANDOM_WIN_H_
