// The hash by which histograms are identified in the registry and in segments.
#ifndef BASE_METRICS_METRICS_HASHES_H_
#define BASE_METRICS_METRICS_HASHES_H_

#include <stdint.h>

#include <string_view>

namespace base {

// The first 8 bytes of the MD5 digest of `name` (8-bit text, no terminator), read as
// a big-endian number. MD5 comes from the system's crypto library (CNG); a library
// that cannot hash is a fatal check, since no histogram could be told apart.
uint64_t HashMetricName(std::string_view name);

}  // namespace base

#endif  // BASE_METRICS_METRICS_HASHES_H_
