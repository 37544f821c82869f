// The reads of ProcessMemory that do not depend on the platform.
#include "faultbay/util/process/process_memory.h"

#include <string.h>

#include <algorithm>

#include "base/logging.h"

namespace faultbay {

// Repeats ReadPartial until the request is filled: if 1000 of 4096 bytes arrive, the next call
// asks for 3096 at address + 1000. A size of 0 succeeds without a read. After a failure the buffer
// may be partly written.
bool ProcessMemory::Read(uint64_t address, size_t size, void* buffer) const {
  char* out = static_cast<char*>(buffer);
  while (size > 0) {
    int64_t got = ReadPartial(address, size, out);
    if (got < 0) return false;
    // No progress; going on would loop forever.
    if (got == 0) {
      LOG(ERROR) << "short read";
      return false;
    }
    // A larger count would make size wrap below zero.
    if (static_cast<uint64_t>(got) > size) {
      LOG(ERROR) << "read more bytes than requested";
      return false;
    }
    address += static_cast<uint64_t>(got);
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool ProcessMemory::ReadNulTerminated(uint64_t address, std::string* string) const {
  return ReadNulTerminatedInternal(address, false, 0, string);
}

bool ProcessMemory::ReadNulTerminatedLimited(uint64_t address, size_t limit,
                                             std::string* string) const {
  return ReadNulTerminatedInternal(address, true, limit, string);
}

bool ProcessMemory::ReadNulTerminatedInternal(uint64_t address, bool has_limit,
                                              size_t limit, std::string* string) const {
  constexpr size_t kChunk = 4096;
  // Collected locally, so *string keeps its old value on failure.
  std::string result;
  char buffer[kChunk];
  size_t remaining = limit;
  for (;;) {
    size_t want = kChunk;
    if (has_limit) {
      if (remaining == 0) break;
      // A limit of 5000 asks for 4096 bytes, then at most 904. A limit of 0 fails without reading.
      want = std::min(want, remaining);
    }
    int64_t got = ReadPartial(address, want, buffer);
    if (got < 0) return false;
    if (got == 0) break;
    // Keeps the search within buffer whatever count is returned.
    size_t got_bytes = std::min(static_cast<size_t>(got), want);
    const void* nul = memchr(buffer, '\0', got_bytes);
    if (nul) {
      result.append(buffer, static_cast<const char*>(nul) - buffer);
      string->swap(result);
      return true;
    }
    result.append(buffer, got_bytes);
    address += got_bytes;
    if (has_limit) remaining -= got_bytes;
  }
  LOG(ERROR) << "unterminated string";
  return false;
}

}  // namespace faultbay
