// The GDI start-up replacements of a target whose policy fakes GDI start-up
// (FakeGdiStartup; only with the win32k-disable mitigation, which makes the real
// functions fail): the export-table entries of gdi32's GdiDllInitialize and
// GetStockObject and of user32's RegisterClassW lead here, and each answers at once
// with a constant so that the libraries initialise without win32k.
//   GdiDllInitialize -> TRUE, GetStockObject -> null, RegisterClassW -> 1.
#ifndef SANDBOX_WIN_SRC_TARGET_GDI_INTERCEPTORS_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_GDI_INTERCEPTORS_WIN_H_

#include "base/win/windows_include.h"

namespace sandbox {

BOOL WINAPI TargetGdiDllInitialize(HANDLE dll, DWORD reason, LPVOID reserved);
HGDIOBJ WINAPI TargetGetStockObject(int object);
ATOM WINAPI TargetRegisterClassW(const WNDCLASSW* window_class);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_GDI_INTERCEPTORS_WIN_H_
