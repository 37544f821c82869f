// ExceptionSnapshotWin: the exception of a crashed (or dump-requesting) client,
// read from the EXCEPTION_POINTERS that its handoff record names.
//
//   ExceptionSnapshotWin exception;
//   if (!exception.Initialize(&reader, handoff.thread_id, handoff.exception_pointers,
//                             budget))
//     return false;   // the snapshot fails
//
// The client raises exception 0xCCA11ED with two parameters when it asks for a dump
// on behalf of another thread (a hang, a blamed thread): parameter 0 names that
// thread and parameter 1 the code to report. Such an exception is reported as the
// blamed thread's: its id, its registers and instruction pointer, the code from
// parameter 1, non-continuable. The client suspended its other threads itself before
// raising it, so that suspension is taken out of their counts.
#ifndef FAULTBAY_SNAPSHOT_WIN_EXCEPTION_SNAPSHOT_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_EXCEPTION_SNAPSHOT_WIN_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "faultbay/snapshot/cpu_context.h"
#include "faultbay/snapshot/exception_snapshot.h"
#include "faultbay/snapshot/memory_snapshot_generic.h"
#include "faultbay/snapshot/win/process_reader_win.h"

namespace faultbay {

// The code of the blamed-thread exception (see above).
inline constexpr uint32_t kTriggeredExceptionCode = 0xCCA11ED;

class ExceptionSnapshotWin final : public ExceptionSnapshot {
 public:
  ExceptionSnapshotWin() = default;
  ExceptionSnapshotWin(const ExceptionSnapshotWin&) = delete;
  ExceptionSnapshotWin& operator=(const ExceptionSnapshotWin&) = delete;
  ~ExceptionSnapshotWin() override = default;

  // `process_reader` must outlive this object. False (logged) when the thread does not
  // exist or the exception records cannot be read.
  [[nodiscard]] bool Initialize(ProcessReader* process_reader, uint32_t thread_id,
                                uint64_t exception_pointers_address,
                                uint32_t* budget_remaining);

  const CPUContext* Context() const override { return &context_; }
  uint64_t ThreadID() const override { return thread_id_; }
  uint32_t Exception() const override { return exception_code_; }
  uint32_t ExceptionInfo() const override { return exception_flags_; }
  uint64_t ExceptionAddress() const override { return exception_address_; }
  const std::vector<uint64_t>& Codes() const override { return codes_; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override;

 private:
  template <class Traits, class ExceptionRecordType, class ContextType>
  [[nodiscard]] bool InitializeFromRecords(ProcessReader* process_reader,
                                           uint64_t exception_pointers_address,
                                           const ProcessReader::Thread** context_thread);

  union {
    CPUContextX86 x86;
    CPUContextX86_64 x86_64;
  } context_union_ = {};
  CPUContext context_;
  std::vector<uint64_t> codes_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> extra_memory_;
  uint64_t thread_id_ = 0;
  uint64_t exception_address_ = 0;
  uint32_t exception_flags_ = 0;
  uint32_t exception_code_ = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_WIN_EXCEPTION_SNAPSHOT_WIN_H_
