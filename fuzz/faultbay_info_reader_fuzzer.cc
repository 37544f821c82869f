// A module's FaultbayInfo record read from a crashed process's memory through the
// range that bounds it (the module's "FBAYinfo" section). The first bytes choose the
// bitness, where the section lies and where the record is said to be; the rest is the
// process's memory there. Every read the reader makes must lie inside the section;
// an accepted record has the signature and version, and TriStates of 0, 1 or 2.
#include <string.h>

#include <string>

#include "faultbay/client/faultbay_info.h"
#include "faultbay/snapshot/faultbay_types/faultbay_info_reader.h"
#include "faultbay/util/process/process_memory.h"
#include "faultbay/util/process/process_memory_range.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint64_t kBase = 0x7FF612340000ull;

// The process: `bytes` at kBase, nothing elsewhere. A read outside the section
// [section_begin, section_end) fails the run.
class SectionMemory final : public faultbay::ProcessMemory {
 public:
  SectionMemory(std::string bytes, uint64_t section_begin, uint64_t section_end)
      : bytes_(std::move(bytes)), begin_(section_begin), end_(section_end) {}
  int64_t ReadPartial(uint64_t address, size_t size, void* buffer) const override {
    FUZZ_ASSERT(address >= begin_ && size <= end_ - begin_ && address - begin_ <= end_ - begin_ - size);
    if (address < kBase || address - kBase >= bytes_.size()) return -1;
    const size_t at = static_cast<size_t>(address - kBase);
    const size_t n = size < bytes_.size() - at ? size : bytes_.size() - at;
    memcpy(buffer, bytes_.data() + at, n);
    return static_cast<int64_t>(n);
  }

 private:
  std::string bytes_;
  uint64_t begin_;
  uint64_t end_;
};

bool ValidTriState(faultbay::TriState value) {
  return value == faultbay::TriState::kUnset || value == faultbay::TriState::kEnabled ||
         value == faultbay::TriState::kDisabled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  if (size < 5) return 0;
  const bool is_64_bit = data[0] & 1;
  const uint64_t section_offset = data[1] % 64;
  const uint64_t section_size = data[2] * 2u;
  // Where the record is said to be: inside the section or a little outside it.
  const uint64_t record_offset = section_offset + data[3] % 160;
  const std::string bytes(reinterpret_cast<const char*>(data + 4), size - 4);
  const uint64_t section = kBase + section_offset;
  SectionMemory memory(bytes, section, section + section_size);
  faultbay::ProcessMemoryRange whole;
  if (!whole.Initialize(&memory, is_64_bit)) return 0;
  faultbay::ProcessMemoryRange range;
  if (!range.Initialize(whole) || !range.NarrowRange(section, section_size)) return 0;
  faultbay::FaultbayInfoReader info;
  if (!info.Initialize(&range, kBase + record_offset)) return 0;
  FUZZ_ASSERT(info.record().signature == faultbay::kFaultbayInfoSignature);
  FUZZ_ASSERT(info.record().version == faultbay::kFaultbayInfoVersion);
  FUZZ_ASSERT(ValidTriState(info.HandlerBehavior()));
  FUZZ_ASSERT(ValidTriState(info.ForwardToSystemReporter()));
  FUZZ_ASSERT(ValidTriState(info.GatherIndirectlyReferencedMemory()));
  return 0;
}
