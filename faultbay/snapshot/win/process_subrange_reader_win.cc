// ProcessSubrangeReader: range-checked reads of a client process.
#include "faultbay/snapshot/win/process_subrange_reader_win.h"

#include "base/logging.h"
#include "faultbay/snapshot/win/process_reader_win.h"

namespace faultbay {

// Confines reads of a client process to one address range. Initialize and OpenSubrange both go
// through InitializeInternal, which records the name, reader and range but leaves initialized_
// false. Each sets that flag only after its own checks pass, and ReadMemory refuses every request
// until then. A failed call therefore leaves name() and range() describing the rejected range,
// with reads disabled.
bool ProcessSubrangeReader::Initialize(ProcessReader* process_reader, uint64_t base,
                                       uint64_t size, const std::string& name) {
  if (!InitializeInternal(process_reader, base, size, name)) return false;
  initialized_ = true;
  return true;
}

bool ProcessSubrangeReader::OpenSubrange(const ProcessSubrangeReader& parent, uint64_t base,
                                         uint64_t size, const std::string& sub_name) {
  const std::string name = parent.name_ + " " + sub_name;
  if (!InitializeInternal(parent.process_reader_, base, size, name)) return false;
  // A parent whose Initialize failed can still hold a non-null reader, so its flag is tested as
  // well as its range.
  if (!parent.initialized_ || !parent.range_.ContainsRange(range_)) {
    LOG(WARNING) << "range " << range_.AsString() << " outside of  range "
                 << parent.range_.AsString() << " for " << name;
    return false;
  }
  initialized_ = true;
  return true;
}

bool ProcessSubrangeReader::InitializeInternal(ProcessReader* process_reader, uint64_t base,
                                               uint64_t size, const std::string& name) {
  // Cleared first, so that a failed second initialization cannot leave reads enabled.
  initialized_ = false;
  name_ = name;
  process_reader_ = process_reader;
  // A null reader has no bitness to ask for; 64-bit stands in so that the range can still be
  // logged before the null is rejected.
  range_ = BoundedRange(base, size, process_reader ? process_reader->Is64Bit() : true);
  if (!process_reader || !range_.IsValid()) {
    LOG(WARNING) << "invalid range " << range_.AsString() << " for " << name;
    return false;
  }
  return true;
}

bool ProcessSubrangeReader::ReadMemory(uint64_t address, size_t size, void* buffer) const {
  if (!initialized_) return false;
  // Built in the range's own bitness and validated before the containment test, so a request that
  // wraps is rejected on its own.
  const BoundedRange request(address, size, range_.Is64Bit());
  if (!request.IsValid()) {
    LOG(WARNING) << "invalid read range " << request.AsString();
    return false;
  }
  if (!range_.ContainsRange(request)) {
    LOG(WARNING) << "attempt to read outside of " << name_ << " range " << range_.AsString()
                 << " at range " << request.AsString();
    return false;
  }
  return process_reader_->Memory()->Read(address, size, buffer);
}

}  // namespace faultbay
