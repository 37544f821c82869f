// The guard-page allocator's packed stack traces, read from a crashed process's slot
// metadata. What decodes has at most kMaxPackedTraceFrames addresses, and encoding
// those addresses again (with the test encoder, written apart from the decoder) and
// decoding the result gives the same addresses.
#include <span>
#include <vector>

#include "components/samp_guard/common/packed_stack_trace.h"
#include "components/samp_guard/test/packed_stack_trace_encoder.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  // A copy of exactly the input's size, so that a read past the end is seen.
  std::vector<uint8_t> bytes(data, data + size);
  auto frames = samp_guard::DecodePackedStackTrace(std::span<const uint8_t>(bytes));
  if (!frames) return 0;
  FUZZ_ASSERT(frames->size() <= samp_guard::kMaxPackedTraceFrames);
  if (size == 0) FUZZ_ASSERT(frames->empty());
  const std::vector<uint8_t> again = samp_guard::test::EncodePackedStackTrace(*frames);
  auto back = samp_guard::DecodePackedStackTrace(std::span<const uint8_t>(again));
  FUZZ_ASSERT(back && *back == *frames);
  return 0;
}
