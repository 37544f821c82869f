// SectionDispatcher: the broker side of the image-section rules ("NtCreateSection",
// IPC tag 14, which PermitDllFile adds). The child matches its own section requests
// against its copy of the rules and takes the inherited section handle itself
// (section_interceptors_win.h), so nothing is forwarded: the dispatcher only installs
// the NtCreateSection service interception.
//
//   router->AddDispatcher(std::make_unique<SectionDispatcher>(), {IpcTag::kNtCreateSection});
#ifndef SANDBOX_WIN_SRC_DISPATCHERS_SECTION_DISPATCHER_WIN_H_
#define SANDBOX_WIN_SRC_DISPATCHERS_SECTION_DISPATCHER_WIN_H_

#include <stdint.h>

#include "sandbox/win/src/ipc/dispatcher.h"

namespace sandbox {

class SectionDispatcher : public Dispatcher {
 public:
  // `installer` is an InterceptionInstaller. Tag 14: ntdll.dll "NtCreateSection"
  // (id 18). False (logged) for another tag.
  bool SetupService(void* installer, uint32_t tag) override;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_DISPATCHERS_SECTION_DISPATCHER_WIN_H_
