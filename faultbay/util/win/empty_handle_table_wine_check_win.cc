// Shows what Wine's server does when the system handle list is read while a live
// process holds no handle at all: it walks past that process's empty handle table and
// dies (SIGSEGV), so every process connected to it ends with "wineserver crashed".
// Windows lists the handles.
//
//   empty_handle_table_wine_check.exe           the check (the parent)
//   empty_handle_table_wine_check.exe --child   the child it empties (waits to be ended)
//
// The parent starts itself suspended as the child, closes every handle the child holds
// from outside (DuplicateHandle with DUPLICATE_CLOSE_SOURCE over the small handle
// values; it was started without standard handles by a process that never connected to
// a window station, so it holds only the two handles Wine gives every new process, a
// key and a keyed event), prints "child-handles-closed=<n>", then reads the handle list the way a
// crash capture does (ProcessInfo::Handles of its own process: the system list) and
// prints "listed=<count>". Run it in a Wine prefix of its own: the crash takes down every
// process of the prefix (empty_handle_table_wine_check.sh does that).
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "base/win/scoped_unverified_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/util/win/nt_internals_win.h"

namespace {

// This program links nothing of the code base that would pull in shell32 (and with it
// user32): its handles are owned by the header-only owner that closes them without the
// handle verifier.
using OwnedHandle = base::win::ScopedUnverifiedHandle;

// The handle values a freshly started process holds lie far below this.
constexpr uintptr_t kLastProbedHandle = 0x400;

int RunChild() {
  Sleep(INFINITE);
  return 0;
}

int RunCheck() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  std::wstring command_line = L"\"" + std::wstring(self, length) + L"\" --child";
  // No standard handles: the child starts with only the few the system gives it.
  STARTUPINFOW startup = {sizeof(startup)};
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                      nullptr, nullptr, &startup, &info)) {
    printf("error=CreateProcessW %lu\n", GetLastError());
    return 3;
  }
  OwnedHandle child(info.hProcess), child_thread(info.hThread);
  int closed = 0;
  for (uintptr_t value = 4; value <= kLastProbedHandle; value += 4) {
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(child.get(), reinterpret_cast<HANDLE>(value), GetCurrentProcess(),
                        &duplicate, 0, FALSE, DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) {
      OwnedHandle owned(duplicate);
      ++closed;
    }
  }
  printf("child-handles-closed=%d\n", closed);
  fflush(stdout);
  // The request a crash capture makes for its handle stream (ProcessInfo::Handles).
  using QuerySystemInformation = LONG(NTAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 4;
  std::vector<uint8_t> buffer(8 << 20);
  ULONG returned = 0;
  const LONG status = query(faultbay::kSystemExtendedHandleInformation, buffer.data(),
                            static_cast<ULONG>(buffer.size()), &returned);
  uint64_t listed = 0;
  if (status == 0 && returned >= sizeof(listed)) memcpy(&listed, buffer.data(), sizeof(listed));
  printf("status=0x%lx listed=%llu\n", static_cast<unsigned long>(status),
         static_cast<unsigned long long>(listed));
  fflush(stdout);
  TerminateProcess(child.get(), 0);
  return listed > 0 ? 0 : 5;
}

}  // namespace

int main() {
  // Not through CommandLine: its argument splitting would load shell32 and with it
  // user32, and a process connected to a window station hands its child the station and
  // desktop handles, which the child's table never lets go of.
  return wcsstr(GetCommandLineW(), L" --child") != nullptr ? RunChild() : RunCheck();
}
