// GdiDispatcher: the broker side of the GDI start-up rules ("GdiDllInitialize",
// "GetStockObject", "RegisterClassW", IPC tags 10-12, which FakeGdiStartup adds). The
// child answers these calls itself with constants (gdi_interceptors_win.h), so there
// is nothing to serve: the dispatcher only installs the three export-table
// interceptions, and only for a config whose creation mitigations include the
// win32k-disable mitigation (0x800); without it the real functions work and faking
// them would break the child, so the set-up fails and with it the spawn (30).
//
//   router->AddDispatcher(std::make_unique<GdiDispatcher>(config.Mitigations()),
//                         {IpcTag::kGdiDllInitialize, IpcTag::kGetStockObject,
//                          IpcTag::kRegisterClassW});
#ifndef SANDBOX_WIN_SRC_DISPATCHERS_GDI_DISPATCHER_WIN_H_
#define SANDBOX_WIN_SRC_DISPATCHERS_GDI_DISPATCHER_WIN_H_

#include <stdint.h>

#include "sandbox/win/src/ipc/dispatcher.h"
#include "sandbox/win/src/mitigations/process_mitigations.h"

namespace sandbox {

class GdiDispatcher : public Dispatcher {
 public:
  // `mitigations`: the config's creation mitigations.
  explicit GdiDispatcher(MitigationSet mitigations);

  // `installer` is an InterceptionInstaller. Tag 10: gdi32.dll "GdiDllInitialize";
  // 11: gdi32.dll "GetStockObject"; 12: user32.dll "RegisterClassW". False (logged)
  // without 0x800 or for another tag.
  bool SetupService(void* installer, uint32_t tag) override;

 private:
  MitigationSet mitigations_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_DISPATCHERS_GDI_DISPATCHER_WIN_H_
