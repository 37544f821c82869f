// Reader of a MinidumpSimpleStringDictionary: key/value annotations.
#ifndef FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_SIMPLE_STRING_DICTIONARY_READER_H_
#define FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_SIMPLE_STRING_DICTIONARY_READER_H_

#include <map>
#include <string>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/snapshot/minidump/minidump_file_source.h"

namespace faultbay {

// Reads the dictionary at `location` into `dictionary` (replacing its contents). An
// absent location (offset 0) is an empty dictionary. Fails (logged) when the location
// is smaller than 4 bytes or not exactly 4 + 8 x count ("simple_string_dictionary size
// mismatch"), when a string can't be read, or when a key occurs twice ("duplicate key
// <key>").
[[nodiscard]] bool ReadMinidumpSimpleStringDictionary(
    MinidumpFileSource* source, const MinidumpLocationDescriptor& location,
    std::map<std::string, std::string>* dictionary);

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_SIMPLE_STRING_DICTIONARY_READER_H_
