// A reader of the metadata file that knows only the base fields of version 1: the
// 16-byte header, 56-byte records whose bytes 49..55 are reserved, attribute bits 0
// (uploaded) and 1 (requested by the user), and two strings per record. It shares no
// code with the product's decoder (metadata_file_format.h), so that a test can show
// that what the product writes, extensions included, still reads as the base format.
#ifndef FAULTBAY_CLIENT_TEST_METADATA_V1_BASE_READER_H_
#define FAULTBAY_CLIENT_TEST_METADATA_V1_BASE_READER_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace faultbay::test {

struct BaseMetadataRecord {
  uint8_t uuid[16] = {};
  std::string file_name;
  std::string server_id;
  int64_t creation_time = 0;
  int64_t last_attempt_time = 0;
  int32_t attempt_count = 0;
  uint32_t state = 0;
  bool uploaded = false;
  bool requested_by_user = false;
};

// Reads `image` as the base format. False when it is not one (wrong magic or
// version, sizes that do not fit, a string table without its final NUL, an index
// outside the table), with *error saying why.
[[nodiscard]] bool ReadBaseMetadata(std::string_view image,
                                    std::vector<BaseMetadataRecord>* records,
                                    std::string* error);

}  // namespace faultbay::test

#endif  // FAULTBAY_CLIENT_TEST_METADATA_V1_BASE_READER_H_
