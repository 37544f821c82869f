// The process-wide handle verifier and its export.
#include "base/win/handle_verifier_win.h"

#include <atomic>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"

namespace base::win {
namespace {

constexpr int kMaxFrames = 250;

struct StackTrace {
  void* frames[kMaxFrames] = {};
  USHORT count = 0;
  void Capture() { count = RtlCaptureStackBackTrace(0, kMaxFrames, frames, nullptr); }
};

struct TrackedHandle {
  const void* owner = nullptr;
  const void* pc1 = nullptr;
  const void* pc2 = nullptr;
  StackTrace stack;
  DWORD thread_id = 0;
};

ABSL_CONST_INIT absl::Mutex g_verifier_lock(absl::kConstInit);
std::atomic<HandleVerifier*> g_verifier{nullptr};
// Set while this thread is inside CloseTrackedHandle with tracking on, so that a NoteHandleClosing
// call made during that close is not reported. Being per thread, it leaves closes on other threads
// checked.
thread_local bool t_closing = false;

extern "C" IMAGE_DOS_HEADER __ImageBase;

class ActiveVerifier final : public HandleVerifier {
 public:
  explicit ActiveVerifier(bool enabled) : enabled_(enabled) { creation_stack_.Capture(); }

  bool CloseTrackedHandle(HANDLE handle) override {
    BOOL ok;
    if (enabled_) {
      bool previous = t_closing;
      t_closing = true;
      ok = CloseHandle(handle);
      t_closing = previous;
    } else {
      ok = CloseHandle(handle);
    }
    // Closing a handle value that is no longer open makes CloseHandle fail, and the process ends
    // here instead of returning false.
    if (!ok) logging::HardCrash();
    return true;
  }

  void BeginTracking(HANDLE handle, const void* owner, const void* pc1,
                     const void* pc2) override {
    if (!enabled_) return;
    TrackedHandle entry;
    entry.owner = owner;
    entry.pc1 = pc1;
    entry.pc2 = pc2;
    entry.stack.Capture();
    entry.thread_id = GetCurrentThreadId();
    absl::MutexLock lock(&g_verifier_lock);
    // try_emplace leaves an existing entry untouched, so the reported stack is that of the first
    // registration.
    auto [it, inserted] = map_.try_emplace(handle, entry);
    if (!inserted) FatalReport(kOpDoubleTrack, &it->second.stack);
  }

  // Only the owner that began tracking may end it. An entry left in the map makes a later
  // NoteHandleClosing for the same handle value fatal.
  void EndTracking(HANDLE handle, const void* owner, const void* pc1,
                   const void* pc2) override {
    if (!enabled_) return;
    absl::MutexLock lock(&g_verifier_lock);
    auto it = map_.find(handle);
    if (it == map_.end()) FatalReport(kOpEndUntracked, nullptr);
    if (it->second.owner != owner) FatalReport(kOpEndWrongOwner, &it->second.stack);
    map_.erase(it);
  }

  // Entries already in the map stay, but the tracking operations return before looking at them.
  // The flag is atomic because it is read outside the lock.
  void DisableTracking() override { enabled_ = false; }

  void NoteHandleClosing(HANDLE handle, uint32_t operation) override {
    if (!enabled_ || t_closing) return;
    absl::MutexLock lock(&g_verifier_lock);
    auto it = map_.find(handle);
    if (it != map_.end()) FatalReport(operation, &it->second.stack);
  }

  HMODULE OwningModule() override { return reinterpret_cast<HMODULE>(&__ImageBase); }

 private:
  // Copies the evidence into locals that a crash dump captures, then crashes.
  [[noreturn]] void FatalReport(uint32_t operation, const StackTrace* entry_stack) {
    volatile uint32_t op = operation;
    StackTrace creation = creation_stack_;
    StackTrace entry;
    // The entry lives in the map's heap memory, which a small dump may leave out; the copy is on
    // the stack.
    if (entry_stack) entry = *entry_stack;
    volatile void* keep_creation = &creation;
    volatile void* keep_entry = &entry;
    (void)op;
    (void)keep_creation;
    (void)keep_entry;
    logging::HardCrash();
  }

  std::atomic<bool> enabled_;
  StackTrace creation_stack_;
  absl::flat_hash_map<HANDLE, TrackedHandle> map_ ABSL_GUARDED_BY(g_verifier_lock);
};

using GetHandleVerifierFn = void* (*)();

}  // namespace

// The executable's export decides the case. If it is this module's own function, a verifier with
// tracking on is created; if it is another module's function, the verifier it returns is shared;
// with no export, a local one with tracking off is created.
HandleVerifier* GetVerifier() {
  HandleVerifier* v = g_verifier.load(std::memory_order_acquire);
  if (v) return v;
  auto export_fn = reinterpret_cast<GetHandleVerifierFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(nullptr), "GetHandleVerifier")));
  HandleVerifier* from_exe = nullptr;
  bool enabled = false;
  if (export_fn == &GetHandleVerifier) {
    enabled = true;
  } else if (export_fn) {
    from_exe = static_cast<HandleVerifier*>(export_fn());
  }
  absl::MutexLock lock(&g_verifier_lock);
  v = g_verifier.load(std::memory_order_acquire);
  // Another thread may have installed a verifier since the first load; this second check under the
  // lock keeps a single instance.
  if (v) return v;
  v = from_exe ? from_exe : new ActiveVerifier(enabled);
  g_verifier.store(v, std::memory_order_release);
  return v;
}

HandleVerifier* CreateVerifierForTesting(bool enabled) { return new ActiveVerifier(enabled); }

}  // namespace base::win

extern "C" __declspec(dllexport) void* GetHandleVerifier() { return base::win::GetVerifier(); }
