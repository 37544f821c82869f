// ProcessReader: a read-only view of a client process for one capture: its threads
// (with registers, stacks, TEBs, names and suspend counts), its modules, its memory
// and its timing.
//
//   ScopedProcessSuspend suspend(process);
//   ProcessReader reader;
//   if (!reader.Initialize(process, ProcessSuspensionState::kSuspended)) return false;
//   for (const ProcessReader::Thread& thread : reader.Threads()) ...
//
// Threads are enumerated once, on the first request, from a single system-wide
// query, so that all contexts describe the same moment. Each thread is briefly
// suspended by the reader while its context is read, and resumed again; the suspend
// count reported excludes the reader's own suspension and, for a process held by the
// caller (kSuspended), the caller's. Used by one thread at a time.
#ifndef FAULTBAY_SNAPSHOT_WIN_PROCESS_READER_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_PROCESS_READER_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/win/windows_include.h"
#include "faultbay/snapshot/process_snapshot.h"
#include "faultbay/util/process/process_memory_win.h"
#include "faultbay/util/win/process_info_win.h"

namespace faultbay {

// Whether the caller holds the whole process suspended while it is read.
enum class ProcessSuspensionState : bool {
  kRunning,
  kSuspended,
};

class ProcessReader {
 public:
  struct Thread {
    // The raw register record: a CONTEXT (1232 bytes, or longer with extended state)
    // for a native target, a WOW64_CONTEXT (716 bytes) for a 32-bit one. The buffer
    // is allocated by operator new and therefore 16-byte aligned, as CONTEXT needs.
    std::vector<uint8_t> context;
    uint64_t id = 0;
    // The thread description, UTF-8; empty when there is none.
    std::string name;
    uint64_t teb_address = 0;
    uint64_t teb_size = 0;
    // [StackLimit, StackBase) from the TEB; size 0 when the TEB is inconsistent.
    uint64_t stack_region_address = 0;
    uint64_t stack_region_size = 0;
    uint32_t suspend_count = 0;
    uint32_t priority_class = NORMAL_PRIORITY_CLASS;
    int32_t priority = 0;

    // The record as its type; null when the buffer is too short for it.
    const CONTEXT* native_context() const;
    const WOW64_CONTEXT* wow64_context() const;
  };

  ProcessReader() = default;
  ProcessReader(const ProcessReader&) = delete;
  ProcessReader& operator=(const ProcessReader&) = delete;

  // `process` needs full access (PROCESS_ALL_ACCESS) and must outlive the reader.
  [[nodiscard]] bool Initialize(HANDLE process, ProcessSuspensionState suspension_state);

  // Read on the first call; a partial or empty list when the system query or some
  // threads fail (logged).
  const std::vector<Thread>& Threads();
  const std::vector<ProcessInfo::Module>& Modules() const {
    return process_memory_.process_info().Modules();
  }
  const ProcessMemoryWin* Memory() const { return &process_memory_; }
  // The information the memory reader gathered: one walk of the memory map and the
  // loader lists serves both.
  const ProcessInfo& GetProcessInfo() const { return process_memory_.process_info(); }
  HANDLE GetProcessHandle() const { return process_; }
  // True when the target is a native 64-bit process.
  bool Is64Bit() const { return GetProcessInfo().Is64Bit(); }
  // True when this 64-bit reader reads a 32-bit target.
  bool IsCrossBitness() const { return cross_bitness_; }
  ProcessSuspensionState suspension_state() const { return suspension_state_; }

  // Creation time (wall clock), and user and kernel time consumed. False (logged
  // "GetProcessTimes") on failure.
  [[nodiscard]] bool StartTime(SnapshotTime* start_time) const;
  [[nodiscard]] bool CPUTimes(SnapshotTime* user_time, SnapshotTime* system_time) const;

  // For a process whose other threads the client suspended itself before asking for
  // the dump: removes that one suspension from every thread but `exclude_thread_id`.
  void AdjustSuspendCounts(uint64_t exclude_thread_id);

 private:
  template <class Traits>
  void ReadThreadData(bool is_64_reading_32);

  HANDLE process_ = nullptr;
  ProcessMemoryWin process_memory_;
  std::vector<Thread> threads_;
  ProcessSuspensionState suspension_state_ = ProcessSuspensionState::kRunning;
  bool cross_bitness_ = false;
  bool threads_read_ = false;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_WIN_PROCESS_READER_WIN_H_
