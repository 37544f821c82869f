// The allocation-failure handlers and the emergency reservation.
#include "quasar/app/out_of_memory_handling_win.h"

#include <atomic>
#include <new>

#include "base/logging.h"
#include "base/win/windows_include.h"

namespace quasar {

namespace {

// The reserved region. Taking it is one exchange, so two threads that fail to allocate
// at the same time can never free it twice.
std::atomic<void*> g_reservation{nullptr};

void CppNewHandler() {
  // operator new does not tell the handler how much it wanted.
  OnAllocationFailure(0);
}

int __cdecl CrtNewHandler(size_t size) { return OnAllocationFailure(size) ? 1 : 0; }

using SetNewModeFn = int(__cdecl*)(int);
using CrtNewHandlerFn = int(__cdecl*)(size_t);
using SetNewHandlerFn = CrtNewHandlerFn(__cdecl*)(CrtNewHandlerFn);

// The C runtime this toolchain links against is msvcrt.dll; a build for the universal
// runtime finds its heap functions in ucrtbase.dll. msvcrt.dll exports its
// new-handler functions only under their C++ decorated names; later runtimes also (or
// only) under the plain ones.
HMODULE CrtModule() {
  for (const wchar_t* name : {L"msvcrt.dll", L"ucrtbase.dll"}) {
    if (HMODULE module = GetModuleHandleW(name)) return module;
  }
  return nullptr;
}

FARPROC FindCrtFunction(HMODULE crt, const char* plain, const char* decorated) {
  FARPROC fn = GetProcAddress(crt, plain);
  if (fn == nullptr) fn = GetProcAddress(crt, decorated);
  return fn;
}

[[nodiscard]] bool InstallCrtNewHandler() {
  HMODULE crt = CrtModule();
  if (crt == nullptr) return false;
  auto set_handler = reinterpret_cast<SetNewHandlerFn>(reinterpret_cast<void*>(
      FindCrtFunction(crt, "_set_new_handler", "?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z")));
  auto set_mode = reinterpret_cast<SetNewModeFn>(reinterpret_cast<void*>(
      FindCrtFunction(crt, "_set_new_mode", "?_set_new_mode@@YAHH@Z")));
  if (set_handler == nullptr || set_mode == nullptr) return false;
  set_handler(&CrtNewHandler);
  set_mode(1);
  return true;
}

}  // namespace

void InstallOutOfMemoryHandling() {
  if (g_reservation.load() == nullptr) {
    void* region = VirtualAlloc(nullptr, kEmergencyReservationSize, MEM_RESERVE, PAGE_NOACCESS);
    void* expected = nullptr;
    if (region != nullptr && !g_reservation.compare_exchange_strong(expected, region)) {
      VirtualFree(region, 0, MEM_RELEASE);
    }
  }
  std::set_new_handler(&CppNewHandler);
  if (!InstallCrtNewHandler()) {
    LOG(ERROR) << "the C runtime offers no new-handler mode; malloc failures return null";
  }
}

bool ReleaseEmergencyReservation() {
  void* region = g_reservation.exchange(nullptr);
  if (region == nullptr) return false;
  VirtualFree(region, 0, MEM_RELEASE);
  return true;
}

bool HasEmergencyReservation() { return g_reservation.load() != nullptr; }

bool OnAllocationFailure(size_t size) {
  if (ReleaseEmergencyReservation()) return true;
  logging::TerminateForOutOfMemory(size);
}

}  // namespace quasar
