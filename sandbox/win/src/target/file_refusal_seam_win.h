// The refusal seam of the file interceptors, for tests.
//
// Where a file interceptor calls the system's own function (NtCreateFile, NtOpenFile,
// NtQueryAttributesFile, NtQueryFullAttributesFile, and NtSetInformationFile for a
// rename's new name) it first asks IsFileRefusedForTesting: when a test has written a
// marker into g_file_refusal_for_testing and the name contains it, the call fails with
// STATUS_ACCESS_DENIED without reaching the system, as if the target's token had been
// refused. Everything after that point (the local rules, the channel, the broker's
// rules, its own open and the duplicated handle) then runs for real.
//
// The seam exists because some systems a target runs on (Wine, run as root) grant every
// file open whatever the token. It is compiled only where the build option
// KESTREL_FILE_REFUSAL_SEAM is on (every build that is not official; the option cannot
// be on in an official build), and the interceptors read it only then; nothing in the
// product writes the marker. Without the option the record's type stays declared here
// (the stand-in browser reads its layout), but the record and the functions do not
// exist. A test writes it into a suspended
// child at the child's address of the same variable (the child runs this image at the
// same address):
//
//   FileRefusalForTesting refusal = MakeFileRefusal(L"\\kestrel-refused-1234\\");
//   CopyVariableToChild(child, &g_file_refusal_for_testing, &refusal, sizeof(refusal));
#ifndef SANDBOX_WIN_SRC_TARGET_FILE_REFUSAL_SEAM_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_FILE_REFUSAL_SEAM_WIN_H_

#include <stddef.h>
#include <stdint.h>

namespace sandbox {

inline constexpr size_t kFileRefusalMarkerChars = 120;

#pragma pack(push, 8)
struct FileRefusalForTesting {
  uint32_t chars;  // 0: no refusal
  uint32_t padding;
  wchar_t marker[kFileRefusalMarkerChars];
};
#pragma pack(pop)
static_assert(sizeof(FileRefusalForTesting) == 248);

extern "C" FileRefusalForTesting g_file_refusal_for_testing;

// Whether the `chars` units at `name` contain the marker (case-sensitive). False when
// no marker is set.
bool IsFileRefusedForTesting(const wchar_t* name, size_t chars);

// A record holding `marker` (cut to kFileRefusalMarkerChars units).
FileRefusalForTesting MakeFileRefusal(const wchar_t* marker);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_FILE_REFUSAL_SEAM_WIN_H_
