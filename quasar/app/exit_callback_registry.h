// ExitCallbackRegistry: a stack of callbacks that run, last registered first, when the
// registry is destroyed. The browser and child roles create one at start-up and destroy
// it right before wWinMain returns; the crash-handler roles run without one, and a
// utility process ends through TerminateProcess so that its callbacks never run.
//
//   {
//     ExitCallbackRegistry registry;            // becomes the current registry
//     ExitCallbackRegistry::RegisterCallback([] { FlushSomething(); });
//   }                                           // runs the callback
//
// While a registry exists it is the process's current one; it remembers the registry
// that was current before it and makes that one current again when it goes away.
// Thread-safe: callbacks may be registered from any thread while the registry lives.
#ifndef QUASAR_APP_EXIT_CALLBACK_REGISTRY_H_
#define QUASAR_APP_EXIT_CALLBACK_REGISTRY_H_

#include <functional>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace quasar {

class ExitCallbackRegistry {
 public:
  using Callback = std::function<void()>;

  ExitCallbackRegistry();
  ExitCallbackRegistry(const ExitCallbackRegistry&) = delete;
  ExitCallbackRegistry& operator=(const ExitCallbackRegistry&) = delete;
  // Runs the callbacks (last registered first) outside the lock, then makes the
  // previous registry current again. A callback that registers another one during
  // this run is not run (the stack was already taken).
  ~ExitCallbackRegistry();

  // Adds `callback` to the current registry. False (and the callback is dropped) when
  // no registry exists.
  [[nodiscard]] static bool RegisterCallback(Callback callback);
  // The current registry, or null.
  static ExitCallbackRegistry* Current();

 private:
  void Add(Callback callback);

  ExitCallbackRegistry* const previous_;
  absl::Mutex lock_;
  std::vector<Callback> stack_ ABSL_GUARDED_BY(lock_);
};

}  // namespace quasar

#endif  // QUASAR_APP_EXIT_CALLBACK_REGISTRY_H_
