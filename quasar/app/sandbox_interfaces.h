// SandboxInterfaces: the record through which the main module reaches the sandbox.
// The loader owns it on its stack for the duration of the entry-point call and passes
// its address: in the browser it holds the broker services, in a sandboxed child the
// target services, in an unsandboxed child nothing.
//
// The record crosses into the main module, which is built separately: two pointers,
// in this order, nothing else. The objects behind them are used only through the
// abstract classes of sandbox_api.h.
#ifndef QUASAR_APP_SANDBOX_INTERFACES_H_
#define QUASAR_APP_SANDBOX_INTERFACES_H_

#include <stddef.h>

#include "sandbox/win/src/sandbox_api.h"

namespace quasar {

struct SandboxInterfaces {
  sandbox::BrokerServices* broker_services = nullptr;
  sandbox::SandboxTarget* target_services = nullptr;
};
static_assert(offsetof(SandboxInterfaces, broker_services) == 0);
static_assert(offsetof(SandboxInterfaces, target_services) == 8);
static_assert(sizeof(SandboxInterfaces) == 16);

}  // namespace quasar

#endif  // QUASAR_APP_SANDBOX_INTERFACES_H_
