// FaultbayInfoReader: the info record read over a bounded memory range.
#include "faultbay/snapshot/faultbay_types/faultbay_info_reader.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "base/logging.h"
#include "faultbay/util/process/process_memory_range.h"

namespace faultbay {

// Reads a module's info record from another process, checks it and keeps it in the 64-bit form.
// Initialize picks the layout by bitness; ReadRecord then reads the signature and size, reads the
// record as far as that size allows, and passes its TriState bytes through CheckedTriState.
// Members change only after the checks have passed, so a failed call leaves their earlier values.
TriState CheckedTriState(uint8_t value) {
  if (value <= static_cast<uint8_t>(TriState::kDisabled)) return static_cast<TriState>(value);
  LOG(WARNING) << "Unsetting invalid TriState " << static_cast<unsigned>(value);
  return TriState::kUnset;
}

bool FaultbayInfoReader::Initialize(const ProcessMemoryRange* memory, uint64_t address) {
  return memory->Is64Bit() ? ReadRecord<FaultbayInfoLayout64>(memory, address)
                           : ReadRecord<FaultbayInfoLayout32>(memory, address);
}

template <class Record>
bool FaultbayInfoReader::ReadRecord(const ProcessMemoryRange* memory, uint64_t address) {
  struct {
    uint32_t signature;
    uint32_t size;
  } head;
  if (!memory->Read(address, sizeof(head), &head)) return false;
  if (head.signature != kFaultbayInfoSignature) {
    char text[64];
    snprintf(text, sizeof(text), "invalid signature 0x%x", head.signature);
    LOG(WARNING) << text;
    return false;
  }
  // A record that says it is shorter than this layout is read as far as it goes;
  // the rest stays zero.
  Record record = {};
  // The claimed size can only shorten the read; a larger one is capped so that it cannot overrun
  // the local record.
  const size_t size = std::min<size_t>(head.size, sizeof(record));
  if (!memory->Read(address, size, &record)) return false;
  if (record.version != kFaultbayInfoVersion) {
    LOG(WARNING) << "unexpected version " << record.version;
    return false;
  }
  memset(&record_, 0, sizeof(record_));
  // This raw copy needs the fields before extra_ranges to have the same offsets in both layouts.
  // The four addresses are assigned singly, which widens 32-bit ones.
  memcpy(&record_, &record, offsetof(Record, extra_ranges));
  record_.extra_ranges = record.extra_ranges;
  record_.simple_dictionary = record.simple_dictionary;
  record_.user_streams = record.user_streams;
  record_.annotations = record.annotations;
  handler_behavior_ = CheckedTriState(record.handler_behavior);
  forward_to_system_reporter_ = CheckedTriState(record.forward_to_system_reporter);
  gather_indirect_memory_ = CheckedTriState(record.gather_indirect_memory);
  // Writing the checked values back keeps record() in agreement with the accessors.
  record_.handler_behavior = static_cast<uint8_t>(handler_behavior_);
  record_.forward_to_system_reporter = static_cast<uint8_t>(forward_to_system_reporter_);
  record_.gather_indirect_memory = static_cast<uint8_t>(gather_indirect_memory_);
  return true;
}

}  // namespace faultbay
