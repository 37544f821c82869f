// The memory info list stream (16): the process's memory map, one
// MEMORY_BASIC_INFORMATION64 per region, exactly as the snapshot holds them.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_MEMORY_INFO_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_MEMORY_INFO_WRITER_H_

#include <vector>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_stream_writer.h"

namespace faultbay {

struct MemoryMapRegionSnapshot;

class MinidumpMemoryInfoListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpMemoryInfoListWriter();
  ~MinidumpMemoryInfoListWriter() override;

  void InitializeFromSnapshot(const std::vector<const MemoryMapRegionSnapshot*>& memory_map);
  void AddRegion(const MinidumpMemoryInfo& region);

  bool IsUseful() const { return !items_.empty(); }

  uint32_t StreamType() const override;

 protected:
  size_t ObjectSize() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::vector<MinidumpMemoryInfo> items_;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_MEMORY_INFO_WRITER_H_
