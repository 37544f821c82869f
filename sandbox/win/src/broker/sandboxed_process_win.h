// IsSandboxedProcess: exported by kestrel.exe, so that modules loaded into any of its
// processes can ask whether the process runs as a sandbox target.
//
//   using IsSandboxedProcessFunction = BOOL (*)();
//   auto is_sandboxed = reinterpret_cast<IsSandboxedProcessFunction>(
//       GetProcAddress(GetModuleHandleW(nullptr), "IsSandboxedProcess"));
#ifndef SANDBOX_WIN_SRC_BROKER_SANDBOXED_PROCESS_WIN_H_
#define SANDBOX_WIN_SRC_BROKER_SANDBOXED_PROCESS_WIN_H_

#include "base/win/windows_include.h"

// TRUE exactly when a broker set this process up as a target: it wrote the child's
// handle of the shared section into g_shared_section.
extern "C" __declspec(dllexport) BOOL IsSandboxedProcess();

#endif  // SANDBOX_WIN_SRC_BROKER_SANDBOXED_PROCESS_WIN_H_
