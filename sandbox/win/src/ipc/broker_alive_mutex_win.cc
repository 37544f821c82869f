// The broker-alive mutex.
#include "sandbox/win/src/ipc/broker_alive_mutex_win.h"

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_srw_lock_win.h"

namespace sandbox {
namespace {

// What the holder thread hands back once it owns the mutex.
struct HolderStart {
  base::win::ScopedHandle ready{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE mutex = nullptr;
  DWORD error = 0;
};

// Makes the mutex, owning it, and holds it until the process ends: the system then
// abandons it, and only then.
DWORD WINAPI HoldMutex(void* parameter) {
  auto* start = static_cast<HolderStart*>(parameter);
  start->mutex = CreateMutexW(nullptr, TRUE, nullptr);
  start->error = GetLastError();
  // `start` belongs to the caller, who may return as soon as this is set.
  SetEvent(start->ready.get());
  Sleep(INFINITE);
  return 0;
}

base::win::SrwLock g_lock;
// Never destroyed: targets may hold duplicates until the very end of the process, and
// closing it early would not abandon it anyway. The holder thread's handle is kept
// beside it for the same reason.
base::win::ScopedHandle* g_mutex ABSL_GUARDED_BY(g_lock) = nullptr;
base::win::ScopedHandle* g_holder ABSL_GUARDED_BY(g_lock) = nullptr;

}  // namespace

HANDLE BrokerAliveMutex() {
  base::win::ScopedSrwLock hold(&g_lock);
  if (!g_mutex) {
    HolderStart start;
    if (!start.ready.is_valid()) {
      PLOG(ERROR) << "CreateEventW (broker-alive mutex holder)";
      return nullptr;
    }
    base::win::ScopedHandle holder(CreateThread(nullptr, 64 * 1024, &HoldMutex, &start,
                                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!holder.is_valid()) {
      PLOG(ERROR) << "CreateThread (broker-alive mutex holder)";
      return nullptr;
    }
    // The holder cannot fail to reach its event: it calls nothing that blocks first.
    CHECK_EQ(WaitForSingleObject(start.ready.get(), INFINITE), WAIT_OBJECT_0)
        << "broker-alive mutex holder";
    if (!start.mutex) {
      LOG(ERROR) << "CreateMutexW: " << logging::ErrorCodeText(start.error);
      // The holder sleeps for ever with nothing to hold; a later call starts another.
      return nullptr;
    }
    g_mutex = new base::win::ScopedHandle(start.mutex);
    g_holder = new base::win::ScopedHandle(std::move(holder));
  }
  return g_mutex->get();
}

}  // namespace sandbox
