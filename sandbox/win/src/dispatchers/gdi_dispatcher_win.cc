// GdiDispatcher.
#include "sandbox/win/src/dispatchers/gdi_dispatcher_win.h"

#include "base/logging.h"
#include "sandbox/win/src/interception/interception_installer_win.h"
#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/ipc/ipc_tags.h"
#include "sandbox/win/src/target/interceptors_win.h"

namespace sandbox {

GdiDispatcher::GdiDispatcher(MitigationSet mitigations) : mitigations_(mitigations) {}

bool GdiDispatcher::SetupService(void* installer, uint32_t tag) {
  if ((mitigations_ & kMitigationWin32kDisable) == 0) {
    LOG(ERROR) << "GDI start-up is faked only with the win32k-disable mitigation (0x800); "
                  "mitigations are 0x"
               << std::hex << mitigations_;
    return false;
  }
  const wchar_t* module = nullptr;
  const char* function = nullptr;
  uint32_t id = 0;
  switch (static_cast<IpcTag>(tag)) {
    case IpcTag::kGdiDllInitialize:
      module = L"gdi32.dll";
      function = "GdiDllInitialize";
      id = kGdiDllInitializeId;
      break;
    case IpcTag::kGetStockObject:
      module = L"gdi32.dll";
      function = "GetStockObject";
      id = kGetStockObjectId;
      break;
    case IpcTag::kRegisterClassW:
      module = L"user32.dll";
      function = "RegisterClassW";
      id = kRegisterClassWId;
      break;
    default:
      LOG(ERROR) << "the GDI dispatcher has no interception for IPC tag " << tag;
      return false;
  }
  static_cast<InterceptionInstaller*>(installer)->AddInterception(
      module, function, InterceptionKind::kExportTable, InterceptorAddress(id), id);
  return true;
}

}  // namespace sandbox
