// DecodePackedStackTrace: the stack-trace form that the guard-page allocator stores in
// its metadata. Each value is an unsigned LEB128 varint (7 bits a byte, low group
// first, high bit = more bytes follow, at most 10 bytes), zig-zag encoded; the first
// value is an address, each later one the difference to the previous address.
//
//   std::optional<std::vector<uint64_t>> frames = DecodePackedStackTrace(bytes);
//   // 02 04 04 -> {1, 3, 5}
//
// The bytes come from a crashed process: the decoder never reads outside them and
// stops after kMaxPackedTraceFrames values. No Windows dependency.
#ifndef COMPONENTS_SAMP_GUARD_COMMON_PACKED_STACK_TRACE_H_
#define COMPONENTS_SAMP_GUARD_COMMON_PACKED_STACK_TRACE_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>
#include <vector>

namespace samp_guard {

inline constexpr size_t kMaxPackedTraceFrames = 400;
inline constexpr size_t kMaxVarintBytes = 10;

// The addresses in order, at most kMaxPackedTraceFrames of them. Nullopt when a varint
// runs past the end of the bytes or past kMaxVarintBytes before that many values were
// decoded. Empty bytes give an empty trace.
[[nodiscard]] std::optional<std::vector<uint64_t>> DecodePackedStackTrace(
    std::span<const uint8_t> packed);

}  // namespace samp_guard

#endif  // COMPONENTS_SAMP_GUARD_COMMON_PACKED_STACK_TRACE_H_
