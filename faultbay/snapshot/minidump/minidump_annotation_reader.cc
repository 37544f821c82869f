// Reader of a MinidumpAnnotationList.
#include "faultbay/snapshot/minidump/minidump_annotation_reader.h"

#include <string.h>

#include "base/logging.h"
#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/snapshot/minidump/minidump_string_reader.h"

namespace faultbay {

// Checks the location's size against the stored count, copies the table in one read, then follows
// each entry to its name and value. Objects gather in a local vector that replaces `list` only
// after all entries succeed, so a failure leaves the caller with an empty list.
bool ReadMinidumpAnnotationList(MinidumpFileSource* source,
                                const MinidumpLocationDescriptor& location,
                                std::vector<MinidumpAnnotationObject>* list) {
  list->clear();
  if (location.Rva == 0) return true;

  uint32_t count = 0;
  if (location.DataSize < sizeof(count) ||
      !source->ReadAt(location.Rva, &count, sizeof(count))) {
    LOG(ERROR) << "annotation list size mismatch";
    return false;
  }
  // Computed in 64 bits so that a huge count cannot wrap to a matching size. Two entries need
  // exactly 4 + 24 = 28 bytes.
  if (location.DataSize != sizeof(count) + uint64_t{count} * sizeof(MinidumpAnnotation)) {
    LOG(ERROR) << "annotation object size mismatch";
    return false;
  }
  std::string table;
  if (!source->ReadBytesAt(uint64_t{location.Rva} + sizeof(count),
                           uint64_t{count} * sizeof(MinidumpAnnotation), &table)) {
    return false;
  }
  std::vector<MinidumpAnnotationObject> result;
  // The table has been read by now, so count is bounded by the file's size.
  result.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    MinidumpAnnotation raw;
    memcpy(&raw, table.data() + i * sizeof(raw), sizeof(raw));
    MinidumpAnnotationObject object;
    object.type = raw.type;
    if (!ReadMinidumpUtf8String(source, raw.name, &object.name) ||
        !ReadMinidumpByteArray(source, raw.value, &object.value)) {
      return false;
    }
    result.push_back(std::move(object));
  }
  *list = std::move(result);
  return true;
}

}  // namespace faultbay
