// The Windows half of CommandLine: the system's splitting of a command line and the
// process's own text (the parsing itself is portable, command_line.cc).
#include "base/command_line_platform.h"

#include "base/win/scoped_local_memory_win.h"
#include "base/win/scoped_module_win.h"
#include "base/win/windows_include.h"

#include <shellapi.h>

namespace command_line_internal {

// Splits with CommandLineToArgvW, taken from the downlevel shell32 API set when the
// system has it and from SHELL32.dll otherwise.
std::vector<std::wstring> SplitCommandLineText(const std::wstring& text) {
  using SplitFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  base::win::ScopedModule downlevel(
      LoadLibraryExW(L"api-ms-win-downlevel-shell32-l1-1-0.dll", nullptr, 0x800));
  SplitFn split = nullptr;
  if (downlevel.is_valid()) {
    split = reinterpret_cast<SplitFn>(
        reinterpret_cast<void*>(GetProcAddress(downlevel.get(), "CommandLineToArgvW")));
  } else {
    split = &CommandLineToArgvW;
  }
  std::vector<std::wstring> out;
  if (split) {
    int count = 0;
    base::win::ScopedLocalMemory<LPWSTR> elements(split(text.c_str(), &count));
    if (elements.is_valid()) {
      for (int i = 0; i < count; ++i) out.emplace_back(elements.get()[i]);
    }
  }
  return out;
}

std::wstring ProcessCommandLineText() { return GetCommandLineW(); }

}  // namespace command_line_internal
