// EncodePackedStackTrace: the allocator's side of the packed stack-trace form (see
// common/packed_stack_trace.h), for tests that build metadata records.
//
//   EncodePackedStackTrace({1, 3, 5})  // -> 02 04 04
#ifndef COMPONENTS_SAMP_GUARD_TEST_PACKED_STACK_TRACE_ENCODER_H_
#define COMPONENTS_SAMP_GUARD_TEST_PACKED_STACK_TRACE_ENCODER_H_

#include <stdint.h>

#include <span>
#include <vector>

namespace samp_guard::test {

// The zig-zag encoded differences as varints; the first value is the address itself.
std::vector<uint8_t> EncodePackedStackTrace(std::span<const uint64_t> frames);

// One value as a varint of exactly the bytes given (for malformed traces): the value
// zig-zag encoded, 7 bits a byte.
std::vector<uint8_t> EncodeVarint(uint64_t value);

}  // namespace samp_guard::test

#endif  // COMPONENTS_SAMP_GUARD_TEST_PACKED_STACK_TRACE_ENCODER_H_
