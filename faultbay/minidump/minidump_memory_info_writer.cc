// The memory info list stream.
#include "faultbay/minidump/minidump_memory_info_writer.h"

#include <string.h>

#include "base/logging.h"
#include "faultbay/snapshot/memory_map_region_snapshot.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

// Copies the memory map's regions byte for byte into list entries and writes them behind a header
// with the sizes and the count. This assertion backs the memcpy in InitializeFromSnapshot. It
// compares sizes alone, so a change to the field order of one struct must be made in the other
// too.
static_assert(sizeof(MemoryMapRegionSnapshot) == sizeof(MinidumpMemoryInfo),
              "the snapshot's regions are written unchanged");

MinidumpMemoryInfoListWriter::MinidumpMemoryInfoListWriter() = default;
MinidumpMemoryInfoListWriter::~MinidumpMemoryInfoListWriter() = default;

void MinidumpMemoryInfoListWriter::InitializeFromSnapshot(
    const std::vector<const MemoryMapRegionSnapshot*>& memory_map) {
  CHECK_EQ(state(), State::kMutable);
  // The list must still be empty, so AddRegion may follow this call but not come before it.
  CHECK(items_.empty());
  items_.reserve(memory_map.size());
  for (const MemoryMapRegionSnapshot* region : memory_map) {
    MinidumpMemoryInfo item;
    memcpy(&item, region, sizeof(item));
    items_.push_back(item);
  }
}

void MinidumpMemoryInfoListWriter::AddRegion(const MinidumpMemoryInfo& region) {
  CHECK_EQ(state(), State::kMutable);
  items_.push_back(region);
}

uint32_t MinidumpMemoryInfoListWriter::StreamType() const {
  return kMinidumpStreamTypeMemoryInfoList;
}

size_t MinidumpMemoryInfoListWriter::ObjectSize() {
  // Must equal what WriteObject writes: two regions give 16 + 2 * 48 = 112 bytes.
  return sizeof(MinidumpMemoryInfoList) + items_.size() * sizeof(MinidumpMemoryInfo);
}

bool MinidumpMemoryInfoListWriter::WriteObject(FileWriterInterface* file) {
  MinidumpMemoryInfoList header;
  header.SizeOfHeader = sizeof(MinidumpMemoryInfoList);
  header.SizeOfEntry = sizeof(MinidumpMemoryInfo);
  header.NumberOfEntries = items_.size();
  // An empty list is written as the header alone.
  return file->Write(&header, sizeof(header)) &&
         (items_.empty() ||
          file->Write(items_.data(), items_.size() * sizeof(MinidumpMemoryInfo)));
}

}  // namespace faultbay
