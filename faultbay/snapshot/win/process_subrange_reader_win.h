// ProcessSubrangeReader: reads a client process's memory only within one range (a
// module image, or a part of one), with a name for its log lines. Readers of nested
// parts are opened from their parent and can never reach beyond it.
//
//   ProcessSubrangeReader module;
//   if (!module.Initialize(reader, base, size, "quasar.dll")) return false;
//   ProcessSubrangeReader resources;
//   if (!resources.OpenSubrange(module, base + rva, rsrc_size, "resources")) ...
//   IMAGE_DOS_HEADER dos;
//   if (!module.ReadMemory(base, sizeof(dos), &dos)) ...
#ifndef FAULTBAY_SNAPSHOT_WIN_PROCESS_SUBRANGE_READER_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_PROCESS_SUBRANGE_READER_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "faultbay/snapshot/bounded_range.h"

namespace faultbay {

class ProcessReader;

class ProcessSubrangeReader {
 public:
  ProcessSubrangeReader() = default;
  ProcessSubrangeReader(const ProcessSubrangeReader&) = delete;
  ProcessSubrangeReader& operator=(const ProcessSubrangeReader&) = delete;

  // A reader of [base, base + size) in the target's bitness. `process_reader` must
  // outlive this object. False (logged "invalid range") for a range that wraps.
  [[nodiscard]] bool Initialize(ProcessReader* process_reader, uint64_t base, uint64_t size,
                                const std::string& name);
  // A reader of a part of `parent`, named parent's name + " " + `sub_name`.
  [[nodiscard]] bool OpenSubrange(const ProcessSubrangeReader& parent, uint64_t base,
                                  uint64_t size, const std::string& sub_name);

  // Reads exactly `size` bytes at `address`, which must lie within the range.
  [[nodiscard]] bool ReadMemory(uint64_t address, size_t size, void* buffer) const;

  ProcessReader* process_reader() const { return process_reader_; }
  const std::string& name() const { return name_; }
  const BoundedRange& range() const { return range_; }
  uint64_t Base() const { return range_.Base(); }
  uint64_t Size() const { return range_.Size(); }

 private:
  [[nodiscard]] bool InitializeInternal(ProcessReader* process_reader, uint64_t base, uint64_t size,
                                        const std::string& name);

  std::string name_;
  BoundedRange range_;
  ProcessReader* process_reader_ = nullptr;
  bool initialized_ = false;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_WIN_PROCESS_SUBRANGE_READER_WIN_H_
