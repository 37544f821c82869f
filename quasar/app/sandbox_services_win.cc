// The sandbox's process-wide objects for the loader.
#include "quasar/app/sandbox_services_win.h"

#include "sandbox/win/src/broker/broker_services_win.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace quasar {

sandbox::BrokerServices* BrokerServicesForProcess() {
  return sandbox::BrokerServicesBase::GetInstance();
}

bool IsSandboxTargetProcess() { return sandbox::g_shared_section != 0; }

}  // namespace quasar
