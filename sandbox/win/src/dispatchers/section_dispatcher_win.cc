// SectionDispatcher.
#include "sandbox/win/src/dispatchers/section_dispatcher_win.h"

#include "base/logging.h"
#include "sandbox/win/src/interception/interception_installer_win.h"
#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/ipc/ipc_tags.h"
#include "sandbox/win/src/target/interceptors_win.h"

namespace sandbox {

bool SectionDispatcher::SetupService(void* installer, uint32_t tag) {
  if (tag != static_cast<uint32_t>(IpcTag::kNtCreateSection)) {
    LOG(ERROR) << "the section dispatcher has no interception for IPC tag " << tag;
    return false;
  }
  static_cast<InterceptionInstaller*>(installer)->AddInterception(
      L"ntdll.dll", "NtCreateSection", InterceptionKind::kServiceCall,
      InterceptorAddress(kNtCreateSectionId), kNtCreateSectionId);
  return true;
}

}  // namespace sandbox
