// Readers of the string records of a dump.
#include "faultbay/snapshot/minidump/minidump_string_reader.h"

#include <string.h>

#include "base/logging.h"
#include "base/strings/utf_convert.h"

namespace faultbay {

namespace {

// Shared by the three public readers: a 32-bit byte count at `rva`, then that many bytes straight
// after it. Offset 0 has no special meaning here, so callers with optional strings must test for
// it first.
[[nodiscard]] bool ReadLengthPrefixed(MinidumpFileSource* source, uint64_t rva,
                                      std::string* bytes) {
  uint32_t length;
  if (!source->ReadAt(rva, &length, sizeof(length))) {
    LOG(ERROR) << "string length at " << rva << " is outside the file";
    return false;
  }
  return source->ReadBytesAt(rva + sizeof(length), length, bytes);
}

}  // namespace

bool ReadMinidumpUtf8String(MinidumpFileSource* source, uint64_t rva, std::string* text) {
  return ReadLengthPrefixed(source, rva, text);
}

bool ReadMinidumpByteArray(MinidumpFileSource* source, uint64_t rva, std::string* bytes) {
  return ReadLengthPrefixed(source, rva, bytes);
}

// The stored length counts bytes, not characters: 10 bytes make 5 UTF-16 units. `text` is assigned
// only after every check has passed.
bool ReadMinidumpUtf16String(MinidumpFileSource* source, uint64_t rva, std::string* text) {
  std::string bytes;
  if (!ReadLengthPrefixed(source, rva, &bytes)) return false;
  if (bytes.size() % 2 != 0) {
    LOG(ERROR) << "UTF-16 string at " << rva << " has an odd byte length";
    return false;
  }
  // The bytes are copied unit for unit, which relies on wchar_t being two bytes wide, as it is on
  // Windows.
  std::wstring wide(bytes.size() / 2, L'\0');
  if (!bytes.empty()) memcpy(wide.data(), bytes.data(), bytes.size());
  *text = WideToUTF8(wide);
  return true;
}

}  // namespace faultbay
