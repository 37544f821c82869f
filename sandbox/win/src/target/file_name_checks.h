// Checks of the file names and rename records that a target forwards to its broker.
// Both sides use them: the target's interceptors before they forward a call, the
// broker's file-system dispatcher again on its own copy of the request. They read
// only the bytes they are given, allocate nothing and call nothing (an interceptor can
// run before the runtime library is initialised), so this file includes no system
// header.
//
//   if (HasEmbeddedNul(name, chars)) return original_status;
//   bool local_rules = !SkipsLocalRules(name, chars);
//
// Lengths are in UTF-16 units unless a name says bytes.
#ifndef SANDBOX_WIN_SRC_TARGET_FILE_NAME_CHECKS_H_
#define SANDBOX_WIN_SRC_TARGET_FILE_NAME_CHECKS_H_

#include <stddef.h>
#include <stdint.h>

namespace sandbox {

// The information class of a rename (FileRenameInformation).
inline constexpr uint32_t kFileRenameInformationClass = 10;

// The 64-bit layout of a rename record (FILE_RENAME_INFORMATION): the name follows
// the fixed part, not terminated.
#pragma pack(push, 1)
struct RenameInformationHeader {
  uint8_t replace_if_exists;
  uint8_t padding[7];
  uint64_t root_directory;
  uint32_t file_name_length;  // bytes
};
#pragma pack(pop)
static_assert(sizeof(RenameInformationHeader) == 20);
static_assert(offsetof(RenameInformationHeader, root_directory) == 8);
static_assert(offsetof(RenameInformationHeader, file_name_length) == 16);

// Whether one of the `chars` units at `name` is 0.
bool HasEmbeddedNul(const wchar_t* name, size_t chars);

// Whether the name starts with "\??\" (the prefix of names in the caller's DOS device
// directory).
bool StartsWithDosDevicesPrefix(const wchar_t* name, size_t chars);

// Whether the target forwards the name without asking its own copy of the rules
// first: it starts with "\??\" or contains "~" anywhere (a short name that only the
// broker can expand before matching).
bool SkipsLocalRules(const wchar_t* name, size_t chars);

// Whether the name is "\??\pipe\..." (ASCII case-insensitive), which the broker opens
// with an anonymous, effective-only quality of service.
bool IsPipeName(const wchar_t* name, size_t chars);

// The new name of a rename request, when the request passes the checks that both the
// target and the broker make: class 10, a length above 23, a name length of 8 to
// 65,535 bytes lying within the record, no root directory, a name that starts with
// "\??\" and holds no NUL. `info` must have `length` readable bytes. False otherwise;
// then `*name` and `*chars` are untouched.
bool ValidRenameInformation(const uint8_t* info, uint32_t length, uint32_t information_class,
                            const wchar_t** name, size_t* chars);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_FILE_NAME_CHECKS_H_
