// The baseline of the launcher benchmark: the least an executable can do to run the
// main module. It loads <its dir>\<version>\quasar.dll and calls QuasarMain with an
// empty sandbox record and zero times; nothing else. With the argument --find-window
// it first looks for a running browser's message window, as a browser start must
// (this separates the cost of the window manager's first use from the launcher's own).
#include <stdint.h>
#include <wchar.h>

#include "base/win/windows_include.h"
#include "quasar/app/kestrel_version.h"
#include "quasar/app/main_module_entry.h"

extern "C" int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR command_line, int) {
  if (command_line != nullptr && wcsstr(command_line, L"--find-window") != nullptr &&
      FindWindowExW(HWND_MESSAGE, nullptr, L"Quasar_MessageWindow", L"no such directory") !=
          nullptr) {
    return 104;
  }
  wchar_t path[MAX_PATH + 64];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 100;
  wchar_t* slash = wcsrchr(path, L'\\');
  if (slash == nullptr) return 101;
  wcscpy(slash + 1, KESTREL_VERSION_WSTRING L"\\quasar.dll");
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return 102;
  auto entry = reinterpret_cast<quasar::MainModuleEntry>(
      reinterpret_cast<void*>(GetProcAddress(module, quasar::kMainModuleEntry)));
  if (entry == nullptr) return 103;
  quasar::SandboxInterfaces sandbox;
  return entry(instance, &sandbox, 0, 0, 0);
}
