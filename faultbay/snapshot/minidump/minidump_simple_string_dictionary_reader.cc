// Reader of a MinidumpSimpleStringDictionary.
#include "faultbay/snapshot/minidump/minidump_simple_string_dictionary_reader.h"

#include <string.h>

#include <utility>

#include "base/logging.h"
#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/snapshot/minidump/minidump_string_reader.h"

namespace faultbay {

// Entries are gathered in a local map and moved into `dictionary` at the end. Because `dictionary`
// is cleared on entry, a failure at any point leaves it empty, not half filled.
bool ReadMinidumpSimpleStringDictionary(MinidumpFileSource* source,
                                        const MinidumpLocationDescriptor& location,
                                        std::map<std::string, std::string>* dictionary) {
  dictionary->clear();
  if (location.Rva == 0) return true;

  uint32_t count = 0;
  // The tests run left to right, so the count is read only if four bytes exist and compared only
  // once it was read. Widening to 64 bits keeps a huge count from wrapping: two entries need 4 + 8
  // x 2 = 20 bytes.
  if (location.DataSize < sizeof(count) ||
      !source->ReadAt(location.Rva, &count, sizeof(count)) ||
      location.DataSize !=
          sizeof(count) + uint64_t{count} * sizeof(MinidumpSimpleStringDictionaryEntry)) {
    LOG(ERROR) << "simple_string_dictionary size mismatch";
    return false;
  }
  std::string table;
  if (!source->ReadBytesAt(uint64_t{location.Rva} + sizeof(count),
                           uint64_t{count} * sizeof(MinidumpSimpleStringDictionaryEntry),
                           &table)) {
    return false;
  }
  std::map<std::string, std::string> result;
  for (uint32_t i = 0; i < count; ++i) {
    MinidumpSimpleStringDictionaryEntry entry;
    // The table is a plain byte buffer, so each entry is copied out instead of being accessed
    // through a cast pointer.
    memcpy(&entry, table.data() + i * sizeof(entry), sizeof(entry));
    std::string key;
    std::string value;
    if (!ReadMinidumpUtf8String(source, entry.key, &key) ||
        !ReadMinidumpUtf8String(source, entry.value, &value)) {
      return false;
    }
    if (result.count(key)) {
      LOG(ERROR) << "duplicate key " << key;
      return false;
    }
    result.emplace(std::move(key), std::move(value));
  }
  *dictionary = std::move(result);
  return true;
}

}  // namespace faultbay
