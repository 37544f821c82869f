// FallbackLauncher: everything a crashed crash handler needs to start the fallback
// handler, prepared while the process is still healthy.
//
// A crashed process may have a damaged heap and locks held by dead code, so the crash
// path must not allocate, build strings or take locks. Initialize therefore builds the
// complete command line of the fallback process, an inheritable handle to this process
// and the attribute list that passes only that handle on; at crash time LaunchAndWait
// only writes the thread id into 32 reserved characters, copies the two exception
// addresses, starts the process and waits for it:
//
//   auto* launcher = new FallbackLauncher();            // lives until the process ends
//   if (!launcher->Initialize(base_command_line, database)) logging::HardCrash();
//   ...
//   LONG WINAPI Filter(EXCEPTION_POINTERS* pointers) {
//     return launcher->LaunchAndWait(pointers);           // the fallback's exit code
//   }
//
// The command line is the base command line with "--database", "--exception-pointers"
// (the address of this object's copy of the pointers) and "--process" (the handle's
// value) added, joined by CommandLine::ToString, followed by " --thread=" and the
// reserved characters.
#ifndef QUASAR_APP_FALLBACK_LAUNCHER_WIN_H_
#define QUASAR_APP_FALLBACK_LAUNCHER_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_heap_win.h"
#include "base/win/windows_include.h"

class CommandLine;

namespace quasar {

class FallbackLauncher {
 public:
  // Access of the handle the fallback process receives: PROCESS_TERMINATE,
  // PROCESS_VM_READ, PROCESS_DUP_HANDLE and PROCESS_QUERY_INFORMATION.
  static constexpr DWORD kSelfHandleAccess = 0x451;
  // Wide characters kept after " --thread=" for the crashing thread's id and its NUL.
  static constexpr size_t kReservedCharacters = 32;

  FallbackLauncher();
  FallbackLauncher(const FallbackLauncher&) = delete;
  FallbackLauncher& operator=(const FallbackLauncher&) = delete;
  ~FallbackLauncher();

  // Opens the inheritable handle to this process, builds the attribute list that
  // passes only it on, and the command line from `base` (program, type and any
  // further switches) and `database`. False when the handle cannot be opened or the
  // list cannot be built (also when it was built before). Nothing is logged.
  [[nodiscard]] bool Initialize(const CommandLine& base, const std::wstring& database);

  // Starts the fallback process for the crash described by `pointers`, running on the
  // crashing thread, waits for it and returns its exit code, or the system error code
  // when it cannot be started. Allocates nothing of its own; what the system allocates
  // while it creates the process comes from a heap made at Initialize, which stands
  // in for the process heap during the creation: the process heap may be damaged, or
  // locked by a thread that will never release it. A wait that does not end with the
  // process, or an exit code that cannot be read, ends this process at once.
  //
  // Threads that crash while one launch is under way wait until it has come back and
  // then return its result; the fallback process dumps the process with all of its
  // threads once. A crash of the launching thread inside the launch returns 0
  // (EXCEPTION_CONTINUE_SEARCH).
  [[nodiscard]] uint32_t LaunchAndWait(const EXCEPTION_POINTERS* pointers);

  // For tests: the whole command-line field, reserved characters included.
  const std::wstring& command_line_for_testing() const { return command_line_; }
  HANDLE self_handle_for_testing() const { return self_handle_.get(); }
  const STARTUPINFOEXW& startup_info_for_testing() const { return startup_info_; }

 private:
  // The initialised attribute list in its owned storage, deleted and freed together.
  class AttributeList {
   public:
    AttributeList() = default;
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList();

    // False when a list exists already or the system refuses to build one.
    [[nodiscard]] bool Create(DWORD attribute_count);
    LPPROC_THREAD_ATTRIBUTE_LIST get() const {
      return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    }
    bool exists() const { return storage_ != nullptr; }

   private:
    std::unique_ptr<uint8_t[]> storage_;
    size_t size_ = 0;
  };

  // The copy of the crash's EXCEPTION_POINTERS (record and context addresses). The
  // fallback process reads it from this process at the address on its command line.
  struct {
    uint64_t exception_record = 0;
    uint64_t context_record = 0;
  } exception_pointers_;
  AttributeList attribute_list_;
  STARTUPINFOEXW startup_info_ = {};
  std::wstring command_line_;
  base::win::ScopedHandle self_handle_;
  // Stands in for the process heap while the fallback process is created.
  base::win::ScopedHeap reserve_heap_;
  // The attribute list refers to this array rather than copying it.
  HANDLE inherited_handles_[1] = {};

  // Serialises crashing threads: the id of the thread that launches (0: none yet),
  // the event it sets when its launch has come back, and that launch's result.
  std::atomic<uint32_t> launching_thread_{0};
  base::win::ScopedHandle launch_done_;
  std::atomic<uint32_t> launch_result_{0};
};

static_assert(sizeof(STARTUPINFOEXW) == 112);

}  // namespace quasar

#endif  // QUASAR_APP_FALLBACK_LAUNCHER_WIN_H_
