// Random bytes from the platform's cryptographically secure generator (on Windows:
// secure_random_win.h says which one; the host build reads getrandom).
//
//   uint8_t bytes[16];
//   SecureRandomBytes(bytes, sizeof(bytes));
#ifndef FAULTBAY_UTIL_SECURE_RANDOM_H_
#define FAULTBAY_UTIL_SECURE_RANDOM_H_

#include <stddef.h>

namespace faultbay {

// Fills `data`. There is no failure result: a process that cannot get secure random
// bytes ends with a fatal check rather than hand out guessable identifiers.
void SecureRandomBytes(void* data, size_t size);

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_SECURE_RANDOM_H_
