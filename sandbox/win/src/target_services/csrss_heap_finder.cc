// The header test of the CSRSS heap.
#include "sandbox/win/src/target_services/csrss_heap_finder.h"

#include <string.h>

namespace sandbox {
namespace {

template <typename T>
T ReadAt(const uint8_t* header, size_t offset) {
  static_assert(sizeof(T) <= kCsrssHeapHeaderBytes);
  T value;
  memcpy(&value, header + offset, sizeof(value));  // headers need not be aligned for T
  return value;
}

static_assert(kHeapSignatureOffset + sizeof(uint32_t) <= kCsrssHeapHeaderBytes);

}  // namespace

bool IsCsrssHeapHeader(const uint8_t* header, uint64_t address) {
  return ReadAt<uint32_t>(header, kHeapSegmentSignatureOffset) == kHeapSegmentSignature &&
         ReadAt<uint64_t>(header, kHeapSelfPointerOffset) == address &&
         ReadAt<uint32_t>(header, kHeapSignatureOffset) == kHeapSignature &&
         (ReadAt<uint32_t>(header, kHeapFlagsOffset) & kCsrssHeapFlagMask) == kCsrssHeapFlags;
}

std::optional<size_t> FindCsrssHeap(const void* const* heaps, size_t count) {
  std::optional<size_t> found;
  for (size_t i = 0; i < count; ++i) {
    if (heaps[i] == nullptr) continue;
    const auto* header = static_cast<const uint8_t*>(heaps[i]);
    if (!IsCsrssHeapHeader(header, reinterpret_cast<uintptr_t>(header))) continue;
    if (found) return std::nullopt;  // two candidates: neither can be trusted
    found = i;
  }
  return found;
}

}  // namespace sandbox
