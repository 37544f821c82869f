// The sandbox's process-wide objects for the loader.
#include "quasar/app/sandbox_services_win.h"

#include "sandbox/win/src/target_variables_win.h"

namespace quasar {

sandbox::BrokerServices* BrokerServicesForProcess() {
  // No broker in this build yet: the browser's main module gets none.
  return nullptr;
}

bool IsSandboxTargetProcess() { return sandbox::g_shared_section != 0; }

}  // namespace quasar
