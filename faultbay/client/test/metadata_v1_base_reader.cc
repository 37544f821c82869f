// The base-format reader of the metadata file, written from the layout alone.
#include "faultbay/client/test/metadata_v1_base_reader.h"

#include <string.h>

namespace faultbay::test {

namespace {

// Decodes a metadata image by fixed offsets: a header, a run of 56-byte records, then a string
// table reaching to the end of the image. ReadBaseMetadata has to check sizes first, because At
// copies a field out without any bounds check. Records name their strings by byte offset into the
// table.
template <typename T>
T At(std::string_view bytes, size_t offset) {
  T value;
  memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

}  // namespace

bool ReadBaseMetadata(std::string_view image, std::vector<BaseMetadataRecord>* records,
                      std::string* error) {
  records->clear();
  if (image.empty()) return true;
  if (image.size() < 16) {
    *error = "short header";
    return false;
  }
  if (At<uint32_t>(image, 0) != 0x46424159 || At<uint32_t>(image, 4) != 1) {
    *error = "not version 1";
    return false;
  }
  // Widened to 64 bits so that the product below cannot wrap: 76695845 records need 4294967320
  // bytes, which 32 bits would hold as 24.
  const uint64_t count = At<uint32_t>(image, 8);
  const uint64_t records_size = count * 56;
  if (records_size > 0xFFFFFFFFu || 16 + records_size > image.size()) {
    *error = "records do not fit";
    return false;
  }
  // With no records, a bare header is enough and no string table is required.
  if (count == 0) return true;
  std::string_view table = image.substr(16 + records_size);
  // The final NUL bounds the string reads below: an index inside the table then reaches a
  // terminator before the image ends.
  if (table.empty() || table.back() != '\0') {
    *error = "bad string table";
    return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = 16 + i * 56;
    BaseMetadataRecord record;
    memcpy(record.uuid, image.data() + at, 16);
    const uint32_t name = At<uint32_t>(image, at + 16);
    const uint32_t id = At<uint32_t>(image, at + 20);
    if (name >= table.size() || id >= table.size()) {
      *error = "index outside the string table";
      return false;
    }
    record.file_name = std::string(table.data() + name);
    record.server_id = std::string(table.data() + id);
    record.creation_time = At<int64_t>(image, at + 24);
    record.last_attempt_time = At<int64_t>(image, at + 32);
    record.attempt_count = At<int32_t>(image, at + 40);
    record.state = At<uint32_t>(image, at + 44);
    const uint8_t attributes = static_cast<uint8_t>(image[at + 48]);
    record.uploaded = (attributes & 1) != 0;
    record.requested_by_user = (attributes & 2) != 0;
    records->push_back(std::move(record));
  }
  return true;
}

}  // namespace faultbay::test
