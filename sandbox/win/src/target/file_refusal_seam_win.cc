// The refusal seam of the file interceptors. Runs inside intercepted calls: no library
// call may be added.
#include "sandbox/win/src/target/file_refusal_seam_win.h"

namespace sandbox {

// Holds the marker record, all zero and so inactive until a test fills it, and searches names for
// the marker at every position.
constinit FileRefusalForTesting g_file_refusal_for_testing = {};

bool IsFileRefusedForTesting(const wchar_t* name, size_t chars) {
  const volatile FileRefusalForTesting& refusal = g_file_refusal_for_testing;
  // Read once through the volatile reference, so that the bounds check and the search use the same
  // count even if the record is written from outside meanwhile.
  const size_t marker_chars = refusal.chars;
  if (marker_chars == 0 || marker_chars > kFileRefusalMarkerChars || chars < marker_chars) {
    return false;
  }
  for (size_t at = 0; at + marker_chars <= chars; ++at) {
    size_t i = 0;
    while (i < marker_chars && name[at + i] == refusal.marker[i]) ++i;
    if (i == marker_chars) return true;
  }
  return false;
}

FileRefusalForTesting MakeFileRefusal(const wchar_t* marker) {
  FileRefusalForTesting refusal = {};
  size_t chars = 0;
  // A longer marker is cut silently and then matches by its first 120 units.
  while (marker[chars] != L'\0' && chars < kFileRefusalMarkerChars) {
    refusal.marker[chars] = marker[chars];
    ++chars;
  }
  refusal.chars = static_cast<uint32_t>(chars);
  return refusal;
}

}  // namespace sandbox
