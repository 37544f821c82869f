// The system's allocation granularity: the alignment of every mapped view, which the
// segment allocator uses to tell how much of a segment a reader can map.
#ifndef BASE_METRICS_ALLOCATION_GRANULARITY_H_
#define BASE_METRICS_ALLOCATION_GRANULARITY_H_

#include <stddef.h>

namespace base {

// Windows' value (64 KiB on every current system); the host build answers the same.
size_t SystemAllocationGranularity();

}  // namespace base

#endif  // BASE_METRICS_ALLOCATION_GRANULARITY_H_
