// Finding the heap that a process's connection to CSRSS uses, from the heaps' own
// headers. Closing a target's ALPC ports leaves that heap's memory to no one; the
// handle closer destroys it first, and this is how it tells the heap from the others.
// The test reads only bytes of this process's memory: no Windows calls here.
//
//   std::optional<size_t> index = FindCsrssHeap(heaps.data(), heaps.size());
//   if (index) HeapDestroy(heaps[*index]);
#ifndef SANDBOX_WIN_SRC_TARGET_SERVICES_CSRSS_HEAP_FINDER_H_
#define SANDBOX_WIN_SRC_TARGET_SERVICES_CSRSS_HEAP_FINDER_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

namespace sandbox {

// How many bytes of a heap's header the test reads.
inline constexpr size_t kCsrssHeapHeaderBytes = 160;

// Where the marks of such a heap lie in its header.
inline constexpr size_t kHeapSegmentSignatureOffset = 16;  // uint32 0xFFEEFFEE
inline constexpr size_t kHeapSelfPointerOffset = 40;       // uint64: the header's address
inline constexpr size_t kHeapFlagsOffset = 112;            // uint32: bits 0xF000 are 0x8000
inline constexpr size_t kHeapSignatureOffset = 152;        // uint32 0xEEFFEEFF

inline constexpr uint32_t kHeapSegmentSignature = 0xFFEEFFEE;
inline constexpr uint32_t kHeapSignature = 0xEEFFEEFF;
inline constexpr uint32_t kCsrssHeapFlagMask = 0xF000;
inline constexpr uint32_t kCsrssHeapFlags = 0x8000;

// True when the kCsrssHeapHeaderBytes at `header` carry every mark of the CSRSS heap,
// the self pointer being `address` (where the header lies in its process).
[[nodiscard]] bool IsCsrssHeapHeader(const uint8_t* header, uint64_t address);

// The index among `heaps` (heap handles of this process, i.e. the addresses of their
// headers, each readable for kCsrssHeapHeaderBytes) of the one CSRSS heap; nullopt
// when none or more than one qualifies (then nothing may be destroyed).
[[nodiscard]] std::optional<size_t> FindCsrssHeap(const void* const* heaps, size_t count);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_SERVICES_CSRSS_HEAP_FINDER_H_
