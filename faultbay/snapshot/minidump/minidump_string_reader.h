// Readers of the two string records of a dump: MinidumpUtf8Text (the program's own
// annotations) and MINIDUMP_STRING (UTF-16 names).
#ifndef FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_STRING_READER_H_
#define FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_STRING_READER_H_

#include <stdint.h>

#include <string>

#include "faultbay/snapshot/minidump/minidump_file_source.h"

namespace faultbay {

// A MinidumpUtf8Text at `rva`: its Length bytes (the NUL after them is not needed).
[[nodiscard]] bool ReadMinidumpUtf8String(MinidumpFileSource* source, uint64_t rva,
                                          std::string* text);
// A MINIDUMP_STRING at `rva`, converted to UTF-8. An odd byte length is refused.
[[nodiscard]] bool ReadMinidumpUtf16String(MinidumpFileSource* source, uint64_t rva,
                                           std::string* text);
// The Length-prefixed bytes of a MinidumpByteArray at `rva`.
[[nodiscard]] bool ReadMinidumpByteArray(MinidumpFileSource* source, uint64_t rva,
                                         std::string* bytes);

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_STRING_READER_H_
