// The contract between kestrel.exe and its main modules: the module files, their entry
// exports, and the entry's signature.
//
// The entry receives the executable's instance handle, the address of the loader's
// SandboxInterfaces record (valid for the duration of the call), the entry timestamp
// and the pre-read start and end times (microseconds of the process-wide monotonic
// clock; both pre-read times are 0 when no synchronous pre-read was done). Its result
// is the process exit code.
#ifndef QUASAR_APP_MAIN_MODULE_ENTRY_H_
#define QUASAR_APP_MAIN_MODULE_ENTRY_H_

#include <stdint.h>

#include "quasar/app/sandbox_interfaces.h"

// HINSTANCE as <windows.h> declares it (a pointer to this struct), so that the contract
// needs no Windows headers.
struct HINSTANCE__;

namespace quasar {

using MainModuleEntry = int (*)(HINSTANCE__* instance, SandboxInterfaces* sandbox,
                                int64_t entry_timestamp, int64_t pre_read_start,
                                int64_t pre_read_end);

inline constexpr wchar_t kMainModuleFile[] = L"quasar.dll";
inline constexpr char kMainModuleEntry[] = "QuasarMain";
inline constexpr wchar_t kRendererModuleFile[] = L"quasar_renderer.dll";
inline constexpr char kRendererModuleEntry[] = "QuasarRendererMain";

// The exit code of a browser or child process whose main module cannot be loaded.
inline constexpr int kMainModuleLoadFailedExitCode = 7;

}  // namespace quasar

#endif  // QUASAR_APP_MAIN_MODULE_ENTRY_H_
