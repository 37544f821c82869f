// Reader of a MinidumpRVAList of MinidumpUtf8Text: list annotations.
#ifndef FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_STRING_LIST_READER_H_
#define FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_STRING_LIST_READER_H_

#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/snapshot/minidump/minidump_file_source.h"

namespace faultbay {

// Reads the strings named by the list at `location`, in list order. An absent
// location (offset 0) is an empty list. Fails (logged "string_list size mismatch")
// unless the location holds at least 4 bytes and exactly 4 + 4 x count.
[[nodiscard]] bool ReadMinidumpStringList(MinidumpFileSource* source,
                                          const MinidumpLocationDescriptor& location,
                                          std::vector<std::string>* list);

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_STRING_LIST_READER_H_
