// The ntdll functions that the target side of the sandbox calls instead of its import
// table (g_system_functions, target_variables_win.h). Interceptors can run before the
// process is initialised, when neither the import table nor GetProcAddress may be
// used; so the addresses are found by walking ntdll's export directory, from the
// module that GetModuleHandleW returns. The broker resolves the table in its own
// process and copies it into each target (ntdll lies at the same address in every
// process of a session).
//
//   if (!ResolveSystemFunctions()) return kSandboxSystemFunctionTableFailed;
//   CopyVariableToChild(process, &g_system_functions, &g_system_functions, sizeof(...));
#ifndef SANDBOX_WIN_SRC_PLATFORM_SYSTEM_FUNCTIONS_WIN_H_
#define SANDBOX_WIN_SRC_PLATFORM_SYSTEM_FUNCTIONS_WIN_H_

#include <stddef.h>

#include "base/win/windows_include.h"

namespace sandbox {

// Fills g_system_functions once (later calls return true at once): every entry, then
// the initialised flag. False, with a log line naming the missing function, when
// ntdll is not loaded or lacks one; the flag then stays 0. Thread-safe (racing callers
// write the same values).
[[nodiscard]] bool ResolveSystemFunctions();

// The address that `module`'s export directory gives for `name`, or null (no such
// export, a forwarded export, or a malformed directory). Reads only the image in
// memory; no loader call.
void* FindExportByName(HMODULE module, const char* name);

// `name` of this process's own ntdll.dll, for the broker's own calls. Fatal when ntdll
// is not loaded or lacks it (the broker cannot serve without it).
void* RequiredNtdllFunction(const char* name);

// The names of the table's entries, in table order (30 of them).
inline constexpr size_t kSystemFunctionCount = 30;
extern const char* const kSystemFunctionNames[kSystemFunctionCount];

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_PLATFORM_SYSTEM_FUNCTIONS_WIN_H_
