// Reader of a MinidumpAnnotationList: typed annotation objects.
#ifndef FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_ANNOTATION_READER_H_
#define FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_ANNOTATION_READER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/snapshot/minidump/minidump_file_source.h"

namespace faultbay {

struct MinidumpAnnotationObject {
  // The value type written by the client; 1 is a string.
  static constexpr uint16_t kTypeString = 1;

  std::string name;
  uint16_t type = 0;
  std::string value;  // raw bytes
};

// Reads the objects of the list at `location`, in list order. An absent location
// (offset 0) is an empty list. Fails (logged) when the location holds less than 4
// bytes ("annotation list size mismatch") or not exactly 4 + 12 x count ("annotation
// object size mismatch"), or when a name or value can't be read.
[[nodiscard]] bool ReadMinidumpAnnotationList(MinidumpFileSource* source,
                                              const MinidumpLocationDescriptor& location,
                                              std::vector<MinidumpAnnotationObject>* list);

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_ANNOTATION_READER_H_
