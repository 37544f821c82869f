// The environment a sandboxed child gets when its config asks for filtering: only the
// few variables a target needs to find the system, its temporary folder and the crash
// handler's pipe, in the order in which they appear in the browser's environment.
//
//   std::wstring block = FilterEnvironmentBlock(GetEnvironmentStringsW());
//   // "Path=...\0TEMP=...\0\0", ready for CreateProcess with
//   // CREATE_UNICODE_ENVIRONMENT
//
// Pure: the block is given, so the rule can be checked on literal text.
#ifndef SANDBOX_WIN_SRC_BROKER_ENVIRONMENT_FILTER_H_
#define SANDBOX_WIN_SRC_BROKER_ENVIRONMENT_FILTER_H_

#include <stddef.h>

#include <string>
#include <string_view>

namespace sandbox {

// The names that survive filtering. Compared exactly, case included: "Path" is kept,
// "PATH" is not.
inline constexpr const wchar_t* kKeptEnvironmentNames[] = {
    L"Path",   L"SystemDrive",  L"SystemRoot",
    L"TEMP",   L"TMP",          L"LOCALAPPDATA",
    L"QUASAR_FAULTBAY_PIPE_NAME",
};

// The name of one entry: the characters before its first "=", or the whole entry
// when it has none.
std::wstring_view EnvironmentEntryName(std::wstring_view entry);

// Whether an entry of that name is passed to a filtered child.
bool IsKeptEnvironmentName(std::wstring_view name);

// The kept entries of `block` (entries separated by NULs, ended by an empty entry), each
// with its terminating NUL, followed by one more NUL; two NULs when nothing is kept.
// At most `max_chars` characters of `block` are read: a block whose end is missing
// ends at that bound (the entry cut there is dropped) rather than past its memory. A
// null `block` is an empty one.
std::wstring FilterEnvironmentBlock(const wchar_t* block, size_t max_chars = 1u << 20);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_ENVIRONMENT_FILTER_H_
