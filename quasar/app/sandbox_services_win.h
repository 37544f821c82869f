// The sandbox's process-wide objects as the loader hands them to the main module:
// the broker services of a browser (or of any process that no broker set up) and
// whether a broker set this process up as a target.
#ifndef QUASAR_APP_SANDBOX_SERVICES_WIN_H_
#define QUASAR_APP_SANDBOX_SERVICES_WIN_H_

#include "sandbox/win/src/sandbox_api.h"

namespace quasar {

// The process-wide broker services, created on first use and kept until the process
// ends.
[[nodiscard]] sandbox::BrokerServices* BrokerServicesForProcess();

// True when a broker set this process up as its target (it wrote the child's shared
// section handle before the process ran), which IsSandboxedProcess reports too.
[[nodiscard]] bool IsSandboxTargetProcess();

}  // namespace quasar

#endif  // QUASAR_APP_SANDBOX_SERVICES_WIN_H_
