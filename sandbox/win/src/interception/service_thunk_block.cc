// Layout and placement of the service thunk block.
#include "sandbox/win/src/interception/service_thunk_block.h"

#include <limits>

#include "base/logging.h"

namespace sandbox {

size_t ThunkBlockSize(size_t count) { return 96 + kThunkSlotSize * count; }

size_t ThunkBlockAlignment(size_t count) {
  const size_t size = ThunkBlockSize(count);
  size_t alignment = 1;
  while (alignment < size && alignment < 4096) alignment <<= 1;
  return alignment;
}

size_t ThunkSlotOffset(size_t index) { return kThunkHeaderSize + kThunkSlotSize * index; }

size_t ThunkCommitLength(size_t count) {
  return (kThunkSlotSize * count + 4160) & ~size_t{4095};
}

std::array<uint8_t, kThunkHeaderSize> ThunkBlockHeaderBytes(size_t count) {
  const uint64_t fields[4] = {ThunkBlockSize(count), ThunkSlotOffset(count), 0, count};
  std::array<uint8_t, kThunkHeaderSize> bytes = {};
  for (size_t f = 0; f < 4; ++f) {
    for (size_t i = 0; i < 8; ++i) bytes[8 * f + i] = static_cast<uint8_t>(fields[f] >> (8 * i));
  }
  return bytes;
}

std::optional<size_t> ChooseThunkBlockOffset(size_t count,
                                             absl::FunctionRef<std::optional<uint64_t>()> draw) {
  CHECK(count >= 1 && count <= kMaxThunkCount) << "thunk count " << count;
  const uint64_t range = 65441 - kThunkSlotSize * count;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t limit = kMax - kMax % range;  // the largest multiple of range
  for (;;) {
    const std::optional<uint64_t> value = draw();
    if (!value) {
      LOG(ERROR) << "random source failed while placing the service thunk block";
      return std::nullopt;
    }
    if (*value >= limit) continue;
    const size_t alignment = ThunkBlockAlignment(count);
    return static_cast<size_t>(*value % range) & ~(alignment - 1);
  }
}

}  // namespace sandbox
