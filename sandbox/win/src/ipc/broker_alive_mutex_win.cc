// The broker-alive mutex.
#include "sandbox/win/src/ipc/broker_alive_mutex_win.h"

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_srw_lock_win.h"

namespace sandbox {
namespace {

base::win::SrwLock g_lock;
// Never destroyed: targets may hold duplicates until the very end of the process, and
// closing it early would not abandon it anyway.
base::win::ScopedHandle* g_mutex ABSL_GUARDED_BY(g_lock) = nullptr;

}  // namespace

HANDLE BrokerAliveMutex() {
  base::win::ScopedSrwLock hold(&g_lock);
  if (!g_mutex) {
    base::win::ScopedHandle mutex(CreateMutexW(nullptr, TRUE, nullptr));
    if (!mutex.is_valid()) {
      PLOG(ERROR) << "CreateMutexW";
      return nullptr;
    }
    g_mutex = new base::win::ScopedHandle(std::move(mutex));
  }
  return g_mutex->get();
}

}  // namespace sandbox
