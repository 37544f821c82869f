// CaptureMemoryDelegateWin: stack exclusion and budget for captured windows.
#include "faultbay/snapshot/win/capture_memory_delegate_win.h"

#include <algorithm>

namespace faultbay {

// Filters and stores the memory windows that CaptureMemory offers for one thread. Questions about
// bitness, bytes and readable ranges go on to the process reader, while AppendNewRange drops
// windows inside the stack bounds copied here and adds the others to the caller's list. Each kept
// window is charged to a counter held by pointer, so delegates given the same counter draw on one
// allowance.
CaptureMemoryDelegateWin::CaptureMemoryDelegateWin(
    ProcessReader* process_reader, const ProcessReader::Thread& thread,
    std::vector<std::unique_ptr<MemorySnapshotGeneric>>* snapshots, uint32_t* budget_remaining)
    : process_reader_(process_reader),
      stack_address_(thread.stack_region_address),
      stack_size_(thread.stack_region_size),
      snapshots_(snapshots),
      budget_remaining_(budget_remaining) {}

bool CaptureMemoryDelegateWin::Is64Bit() const { return process_reader_->Is64Bit(); }

bool CaptureMemoryDelegateWin::ReadMemory(uint64_t address, size_t size, void* buffer) const {
  return process_reader_->Memory()->Read(address, size, buffer);
}

std::vector<AddressRange> CaptureMemoryDelegateWin::GetReadableRanges(
    const AddressRange& range) const {
  std::vector<AddressRange> result;
  for (const ProcessAddressRange& readable :
       process_reader_->GetProcessInfo().ReadableSubranges(range.base, range.size)) {
    result.push_back({readable.base, readable.size});
  }
  return result;
}

bool CaptureMemoryDelegateWin::BudgetSpent() const {
  return !budget_remaining_ || *budget_remaining_ == 0;
}

void CaptureMemoryDelegateWin::AppendNewRange(const AddressRange& range) {
  if (range.size == 0) return;
  // Inside the thread's own stack: already captured with the stack.
  if (range.base >= stack_address_ && range.base - stack_address_ <= stack_size_ &&
      range.size <= stack_size_ - (range.base - stack_address_)) {
    // Comparing offsets instead of end addresses avoids a sum that could wrap. With a stack at
    // 0x1000 of size 0x1000, 0x800 bytes at 0x1800 end here, but 0x801 bytes there reach past the
    // stack and are kept whole.
    return;
  }
  if (!budget_remaining_ || *budget_remaining_ == 0) return;
  auto snapshot = std::make_unique<MemorySnapshotGeneric>();
  snapshot->Initialize(process_reader_->Memory(), range.base, static_cast<size_t>(range.size));
  // The charge that follows is capped at what is left: with 100 bytes left, a 256-byte window
  // takes the counter to 0 instead of wrapping it.
  snapshots_->push_back(std::move(snapshot));
  *budget_remaining_ -= static_cast<uint32_t>(std::min<uint64_t>(range.size, *budget_remaining_));
}

}  // namespace faultbay
