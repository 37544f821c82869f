// Secure random bytes for the host build, from the kernel's generator.
#include "faultbay/util/secure_random.h"

#include <sys/random.h>

#include "base/logging.h"

namespace faultbay {

void SecureRandomBytes(void* data, size_t size) {
  char* out = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t got = getrandom(out + done, size - done, 0);
    CHECK(got > 0) << "getrandom";
    done += static_cast<size_t>(got);
  }
}

}  // namespace faultbay
