// The process's registry of exit callbacks.
#include "quasar/app/exit_callback_registry.h"

#include <atomic>
#include <utility>

namespace quasar {

namespace {
std::atomic<ExitCallbackRegistry*> g_current{nullptr};
}  // namespace

// The exchange installs this registry and fetches the one to restore in a single step.
ExitCallbackRegistry::ExitCallbackRegistry() : previous_(g_current.exchange(this)) {}

ExitCallbackRegistry::~ExitCallbackRegistry() {
  std::vector<Callback> callbacks;
  {
    absl::MutexLock hold(&lock_);
    callbacks.swap(stack_);
  }
  // Runs without lock_, because a callback may call RegisterCallback, which takes it in Add. This
  // registry is still current here, so such a call returns true, but its callback lands in the
  // emptied stack_ and is destroyed unrun.
  for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) (*it)();
  g_current.store(previous_);
}

bool ExitCallbackRegistry::RegisterCallback(Callback callback) {
  ExitCallbackRegistry* current = g_current.load();
  if (current == nullptr) return false;
  current->Add(std::move(callback));
  return true;
}

ExitCallbackRegistry* ExitCallbackRegistry::Current() { return g_current.load(); }

void ExitCallbackRegistry::Add(Callback callback) {
  absl::MutexLock hold(&lock_);
  stack_.push_back(std::move(callback));
}

}  // namespace quasar
