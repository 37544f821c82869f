// The delay-load failure hook and its process-wide and per-thread flags.
#include "quasar/app/delay_load_failure_hook_win.h"

#include <string.h>

#include <atomic>

#include <delayimp.h>

#include "base/logging.h"

namespace quasar {

namespace {

std::atomic<bool> g_hook_disabled{false};
thread_local bool t_tolerate_failures = false;

// Keeps `p` and what it points at alive in the crash dump: the compiler must assume
// the memory is read.
inline void KeepForDump(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

}  // namespace

FARPROC WINAPI DelayLoadFailureHook(unsigned reason, DelayLoadInfo* info) {
  if (g_hook_disabled.load(std::memory_order_relaxed)) return nullptr;
  if (info != nullptr && info->dwLastError == ERROR_COMMITMENT_LIMIT) {
    logging::TerminateForOutOfMemory(0);
  }
  if (t_tolerate_failures) return nullptr;

  // Values a crash dump captures: which DLL, and why.
  char dll_name[256] = {};
  DWORD error_code = 0;
  if (info != nullptr) {
    error_code = info->dwLastError;
    if (info->szDll != nullptr) strncpy(dll_name, info->szDll, sizeof(dll_name) - 1);
  }
  unsigned failure_reason = reason;
  KeepForDump(dll_name);
  KeepForDump(&error_code);
  KeepForDump(&failure_reason);
  logging::HardCrash();
}

void DisableDelayLoadFailureHook() { g_hook_disabled.store(true); }

bool IsDelayLoadFailureHookDisabled() { return g_hook_disabled.load(); }

bool IsDelayLoadFailureHookInstalled() {
  return __pfnDliFailureHook2 == &DelayLoadFailureHook;
}

ScopedTolerateDelayLoadFailures::ScopedTolerateDelayLoadFailures()
    : previous_(t_tolerate_failures) {
  t_tolerate_failures = true;
}

ScopedTolerateDelayLoadFailures::~ScopedTolerateDelayLoadFailures() {
  t_tolerate_failures = previous_;
}

}  // namespace quasar

// The toolchain's delay-load support reads this variable; defining it here replaces
// the runtime library's default (null) definition.
extern "C" {
PfnDliHook __pfnDliFailureHook2 = &quasar::DelayLoadFailureHook;
}
