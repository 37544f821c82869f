// The file-name checks of forwarded calls. No library call may be added here: the
// target runs this code inside intercepted system calls.
#include "sandbox/win/src/target/file_name_checks.h"

namespace sandbox {
namespace {

// Plain loops over counted names, which need not end in a NUL: each check compares the length
// before it reads a unit. The prefix test is the base of the others, and ValidRenameInformation
// combines it with the NUL test after it has bounded the name within its record. The character
// counts here leave out the literals' terminators and must change with them.
constexpr wchar_t kDosDevicesPrefix[] = L"\\??\\";
constexpr size_t kDosDevicesPrefixChars = 4;
constexpr wchar_t kPipeFolder[] = L"pipe\\";
constexpr size_t kPipeFolderChars = 5;

wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

}  // namespace

bool HasEmbeddedNul(const wchar_t* name, size_t chars) {
  for (size_t i = 0; i < chars; ++i) {
    if (name[i] == L'\0') return true;
  }
  return false;
}

bool StartsWithDosDevicesPrefix(const wchar_t* name, size_t chars) {
  if (chars < kDosDevicesPrefixChars) return false;
  for (size_t i = 0; i < kDosDevicesPrefixChars; ++i) {
    if (name[i] != kDosDevicesPrefix[i]) return false;
  }
  return true;
}

bool SkipsLocalRules(const wchar_t* name, size_t chars) {
  if (StartsWithDosDevicesPrefix(name, chars)) return true;
  for (size_t i = 0; i < chars; ++i) {
    if (name[i] == L'~') return true;
  }
  return false;
}

bool IsPipeName(const wchar_t* name, size_t chars) {
  if (!StartsWithDosDevicesPrefix(name, chars) ||
      chars < kDosDevicesPrefixChars + kPipeFolderChars) {
    return false;
  }
  for (size_t i = 0; i < kPipeFolderChars; ++i) {
    if (AsciiLower(name[kDosDevicesPrefixChars + i]) != kPipeFolder[i]) return false;
  }
  return true;
}

bool ValidRenameInformation(const uint8_t* info, uint32_t length, uint32_t information_class,
                            const wchar_t** name, size_t* chars) {
  // From here on `length` is at least 24, so the header can be read and the subtraction below
  // cannot wrap.
  if (information_class != kFileRenameInformationClass || !info ||
      length <= sizeof(RenameInformationHeader) + 3) {
    return false;
  }
  // Field by field: the record may sit at any alignment in the caller's memory.
  uint64_t root = 0;
  for (size_t i = 0; i < 8; ++i) {
    root |= uint64_t{info[offsetof(RenameInformationHeader, root_directory) + i]} << (8 * i);
  }
  uint32_t name_bytes = 0;
  for (size_t i = 0; i < 4; ++i) {
    name_bytes |= uint32_t{info[offsetof(RenameInformationHeader, file_name_length) + i]}
                  << (8 * i);
  }
  // A record of 56 bytes leaves 56 - 20 = 36 for the name: 36 is accepted, 38 is not. Trailing
  // bytes after the name are allowed.
  if (root != 0 || name_bytes < 8 || name_bytes > 65535 || name_bytes % sizeof(wchar_t) != 0 ||
      name_bytes > length - sizeof(RenameInformationHeader)) {
    return false;
  }
  const auto* text = reinterpret_cast<const wchar_t*>(info + sizeof(RenameInformationHeader));
  const size_t count = name_bytes / sizeof(wchar_t);
  // The outputs are set only after this last check, and `*name` points into `info`, so it is valid
  // only as long as that buffer.
  if (!StartsWithDosDevicesPrefix(text, count) || HasEmbeddedNul(text, count)) return false;
  *name = text;
  *chars = count;
  return true;
}

}  // namespace sandbox
