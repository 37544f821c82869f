// The export that tells a module whether its process is a sandbox target.
#include "sandbox/win/src/broker/sandboxed_process_win.h"

#include "sandbox/win/src/target/target_variables_win.h"

extern "C" BOOL IsSandboxedProcess() { return sandbox::g_shared_section != 0 ? TRUE : FALSE; }
