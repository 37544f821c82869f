// The fake process memory for tests.
#include "components/samp_guard/test/fake_process_memory.h"

#include <string.h>

#include <algorithm>

#include "base/logging.h"

namespace samp_guard::test {

// Serves reads from the placed ranges, counting each request and its largest size even when it
// fails. A read that runs past its range's end is shortened, not continued into an adjacent range.
int64_t FakeProcessMemory::ReadPartial(uint64_t address, size_t size, void* buffer) const {
  ++reads_;
  largest_read_ = std::max(largest_read_, size);
  // upper_bound gives the first range starting after the address, so only its predecessor can hold
  // it.
  auto it = ranges_.upper_bound(address);
  if (it != ranges_.begin()) {
    --it;
    const uint64_t offset = address - it->first;
    if (offset < it->second.size()) {
      const size_t n = std::min<uint64_t>(size, it->second.size() - offset);
      memcpy(buffer, it->second.data() + offset, n);
      return static_cast<int64_t>(n);
    }
  }
  LOG(ERROR) << "fake ReadMemory at 0x" << std::hex << address << " failed";
  return -1;
}

}  // namespace samp_guard::test
