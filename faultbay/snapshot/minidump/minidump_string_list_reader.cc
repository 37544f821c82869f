// Reader of a MinidumpRVAList of MinidumpUtf8Text.
#include "faultbay/snapshot/minidump/minidump_string_list_reader.h"

#include <string.h>

#include "base/logging.h"
#include "faultbay/snapshot/minidump/minidump_string_reader.h"

namespace faultbay {

// Reads a count, then a table of offsets, then one string per offset. `list` is cleared first and
// assigned last, so a string that can't be read leaves it empty.
bool ReadMinidumpStringList(MinidumpFileSource* source,
                            const MinidumpLocationDescriptor& location,
                            std::vector<std::string>* list) {
  list->clear();
  if (location.Rva == 0) return true;

  uint32_t count = 0;
  // The stated size has to match the count exactly, computed in 64 bits: three strings need 4 + 4
  // x 3 = 16 bytes.
  if (location.DataSize < sizeof(count) ||
      !source->ReadAt(location.Rva, &count, sizeof(count)) ||
      location.DataSize != sizeof(count) + uint64_t{count} * sizeof(RVA)) {
    LOG(ERROR) << "string_list size mismatch";
    return false;
  }
  std::string table;
  if (!source->ReadBytesAt(uint64_t{location.Rva} + sizeof(count),
                           uint64_t{count} * sizeof(RVA), &table)) {
    return false;
  }
  std::vector<std::string> result;
  // By now the whole offset table has been read, so the count is backed by real bytes before it
  // sizes the vector.
  result.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    RVA rva;
    memcpy(&rva, table.data() + i * sizeof(RVA), sizeof(rva));
    std::string text;
    if (!ReadMinidumpUtf8String(source, rva, &text)) return false;
    result.push_back(std::move(text));
  }
  *list = std::move(result);
  return true;
}

}  // namespace faultbay
