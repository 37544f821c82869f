// The process's TargetState record.
#include "sandbox/win/src/target/target_state.h"

#include <atomic>

#include "base/logging.h"

namespace sandbox {
namespace {

constinit std::atomic<int> g_state{0};
constinit std::atomic<bool> g_csrss_connected{true};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

TargetState CurrentTargetState() {
  return TargetState{g_state.load(std::memory_order_acquire),
                     g_csrss_connected.load(std::memory_order_acquire)};
}

int TargetStateValue() { return g_state.load(std::memory_order_acquire); }

void RaiseTargetState(int state) {
  CHECK(state >= 0 && state <= 3) << "target state " << state;
  int current = g_state.load(std::memory_order_acquire);
  while (current < state &&
         !g_state.compare_exchange_weak(current, state, std::memory_order_acq_rel)) {
  }
}

void SetCsrssConnected(bool connected) {
  g_csrss_connected.store(connected, std::memory_order_release);
}

void ResetTargetStateForTesting() {
  g_state.store(0, std::memory_order_release);
  g_csrss_connected.store(true, std::memory_order_release);
}

}  // namespace sandbox
