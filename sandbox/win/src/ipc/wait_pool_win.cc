// WaitPool.
#include "sandbox/win/src/ipc/wait_pool_win.h"

#include <utility>

#include "base/logging.h"

namespace sandbox {

WaitPool::~WaitPool() {
  std::vector<Entry> left;
  {
    base::win::ScopedSrwLock hold(&lock_);
    left.swap(waits_);
  }
  // `left` unregisters each wait as it goes away, outside the lock.
}

bool WaitPool::Register(const void* owner, HANDLE object, WAITORTIMERCALLBACK callback,
                        void* context) {
  HANDLE wait = nullptr;
  if (!RegisterWaitForSingleObject(&wait, object, callback, context, INFINITE,
                                   WT_EXECUTEDEFAULT)) {
    PLOG(ERROR) << "RegisterWaitForSingleObject";
    return false;
  }
  base::win::ScopedWaitRegistration registration(wait);
  base::win::ScopedSrwLock hold(&lock_);
  waits_.push_back({owner, std::move(registration)});
  return true;
}

void WaitPool::UnregisterAll(const void* owner) {
  std::vector<Entry> removed;
  {
    base::win::ScopedSrwLock hold(&lock_);
    std::vector<Entry> kept;
    kept.reserve(waits_.size());
    for (Entry& entry : waits_) {
      if (entry.owner == owner) {
        removed.push_back(std::move(entry));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    waits_.swap(kept);
  }
  removed.clear();
}

size_t WaitPool::CountFor(const void* owner) {
  base::win::ScopedSrwLock hold(&lock_);
  size_t n = 0;
  for (const Entry& entry : waits_) n += entry.owner == owner;
  return n;
}

}  // namespace sandbox
