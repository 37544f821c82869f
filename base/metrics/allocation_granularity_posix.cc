// The host build's allocation granularity: Windows' 64 KiB, so that segments are laid
// out as the program lays them out.
#include "base/metrics/allocation_granularity.h"

namespace base {

size_t SystemAllocationGranularity() { return 64 * 1024; }

}  // namespace base
