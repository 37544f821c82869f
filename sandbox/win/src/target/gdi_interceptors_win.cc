// The GDI start-up replacements. They never reach the system's functions.
#include "sandbox/win/src/target/gdi_interceptors_win.h"

#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/target/interceptors_win.h"

namespace sandbox {

BOOL WINAPI TargetGdiDllInitialize(HANDLE /*dll*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  CountInterceptorCall(kGdiDllInitializeId);
  return TRUE;
}

HGDIOBJ WINAPI TargetGetStockObject(int /*object*/) {
  CountInterceptorCall(kGetStockObjectId);
  return nullptr;
}

ATOM WINAPI TargetRegisterClassW(const WNDCLASSW* /*window_class*/) {
  CountInterceptorCall(kRegisterClassWId);
  return 1;
}

}  // namespace sandbox
