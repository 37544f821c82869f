// CaptureMemoryDelegateWin: the CaptureMemory delegate of one thread (or of the
// exception on it): it keeps the readable windows that do not lie within that
// thread's own stack (the stack is captured whole anyway), as long as the budget for
// indirectly referenced memory lasts.
//
//   std::vector<std::unique_ptr<MemorySnapshotGeneric>> extra;
//   CaptureMemoryDelegateWin delegate(reader, thread, &extra, budget);
//   CaptureMemory::CaptureAroundRegisters(context, &delegate);
//
// The budget is shared by everything of one snapshot: null means no budget (nothing
// is kept); each kept range costs its size, and the range that empties the budget is
// still kept whole.
#ifndef FAULTBAY_SNAPSHOT_WIN_CAPTURE_MEMORY_DELEGATE_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_CAPTURE_MEMORY_DELEGATE_WIN_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "faultbay/snapshot/capture_memory.h"
#include "faultbay/snapshot/memory_snapshot_generic.h"
#include "faultbay/snapshot/win/process_reader_win.h"

namespace faultbay {

class CaptureMemoryDelegateWin final : public CaptureMemory::Delegate {
 public:
  // All pointers must outlive this object; `budget_remaining` may be null.
  CaptureMemoryDelegateWin(ProcessReader* process_reader, const ProcessReader::Thread& thread,
                           std::vector<std::unique_ptr<MemorySnapshotGeneric>>* snapshots,
                           uint32_t* budget_remaining);

  bool Is64Bit() const override;
  [[nodiscard]] bool ReadMemory(uint64_t address, size_t size, void* buffer) const override;
  std::vector<AddressRange> GetReadableRanges(const AddressRange& range) const override;
  void AppendNewRange(const AddressRange& range) override;
  // Without a budget nothing is ever kept, so there is nothing to look for either.
  bool BudgetSpent() const override;

 private:
  ProcessReader* process_reader_;
  uint64_t stack_address_;
  uint64_t stack_size_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>>* snapshots_;
  uint32_t* budget_remaining_;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_WIN_CAPTURE_MEMORY_DELEGATE_WIN_H_
