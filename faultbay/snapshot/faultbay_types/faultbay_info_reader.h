// FaultbayInfoReader: reads and checks a module's FaultbayInfo record at a known
// address, through a ProcessMemoryRange that bounds it (normally the module's
// "FBAYinfo" section), in the bitness of that range.
//
//   ProcessMemoryRange section;
//   ... section.Initialize(memory, is_64_bit); section.NarrowRange(address, size) ...
//   FaultbayInfoReader info;
//   if (info.Initialize(&section, address) &&
//       info.GatherIndirectlyReferencedMemory() == TriState::kEnabled) ...
//
// A record shorter than the current layout has the rest zero-filled; a TriState byte
// other than 0, 1 and 2 is read as unset (and logged).
#ifndef FAULTBAY_SNAPSHOT_FAULTBAY_TYPES_FAULTBAY_INFO_READER_H_
#define FAULTBAY_SNAPSHOT_FAULTBAY_TYPES_FAULTBAY_INFO_READER_H_

#include <stdint.h>

#include "faultbay/client/faultbay_info.h"

namespace faultbay {

class ProcessMemoryRange;

class FaultbayInfoReader {
 public:
  FaultbayInfoReader() = default;
  FaultbayInfoReader(const FaultbayInfoReader&) = delete;
  FaultbayInfoReader& operator=(const FaultbayInfoReader&) = delete;

  // Reads the record at `address`. False (logged) for a bad signature or version or
  // a read outside `memory`'s range.
  [[nodiscard]] bool Initialize(const ProcessMemoryRange* memory, uint64_t address);

  TriState HandlerBehavior() const { return handler_behavior_; }
  TriState ForwardToSystemReporter() const { return forward_to_system_reporter_; }
  TriState GatherIndirectlyReferencedMemory() const { return gather_indirect_memory_; }
  uint32_t IndirectlyReferencedMemoryCap() const { return record_.indirect_memory_cap; }
  uint64_t ExtraMemoryRanges() const { return record_.extra_ranges; }
  uint64_t SimpleAnnotations() const { return record_.simple_dictionary; }
  uint64_t UserDataMinidumpStreamHead() const { return record_.user_streams; }
  uint64_t AnnotationsList() const { return record_.annotations; }
  // The record widened to the 64-bit form, with TriStates checked.
  const FaultbayInfoLayout64& record() const { return record_; }

 private:
  template <class Record>
  [[nodiscard]] bool ReadRecord(const ProcessMemoryRange* memory, uint64_t address);

  FaultbayInfoLayout64 record_ = {};
  TriState handler_behavior_ = TriState::kUnset;
  TriState forward_to_system_reporter_ = TriState::kUnset;
  TriState gather_indirect_memory_ = TriState::kUnset;
};

// The value of a TriState byte read from another process: anything but 0, 1 and 2
// is unset ("Unsetting invalid TriState " is logged).
TriState CheckedTriState(uint8_t value);

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_FAULTBAY_TYPES_FAULTBAY_INFO_READER_H_
