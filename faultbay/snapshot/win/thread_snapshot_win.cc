// ThreadSnapshotWin: registers, stack, TEB and extra memory of one thread.
#include "faultbay/snapshot/win/thread_snapshot_win.h"

#include "base/logging.h"
#include "faultbay/snapshot/capture_memory.h"
#include "faultbay/snapshot/win/capture_memory_delegate_win.h"
#include "faultbay/snapshot/win/cpu_context_win.h"
#include "faultbay/util/win/nt_internals_win.h"

namespace faultbay {

// Builds one thread's snapshot in a fixed order: the stack and TEB ranges, the register context
// for the process's bitness, then memory around registers and stack pointers, which needs context_
// and stack_ already filled. An unreadable stack or TEB is tolerated, but a missing native or
// WOW64 context makes Initialize return false. ExtraMemory returns pointers to members and owned
// snapshots, so they must not outlive this object.
bool ThreadSnapshotWin::Initialize(ProcessReader* process_reader,
                                   const ProcessReader::Thread& process_reader_thread,
                                   uint32_t* budget_remaining) {
  thread_ = process_reader_thread;
  const ProcessInfo& info = process_reader->GetProcessInfo();

  // A region that the system reports wrongly, or that changed, is left out rather
  // than written as filler.
  if (thread_.stack_region_size &&
      info.CheckRangeReadable(thread_.stack_region_address, thread_.stack_region_size)) {
    stack_.Initialize(process_reader->Memory(), thread_.stack_region_address,
                      static_cast<size_t>(thread_.stack_region_size));
    has_stack_ = true;
  }
  if (thread_.teb_address && thread_.teb_size &&
      info.CheckRangeReadable(thread_.teb_address, thread_.teb_size)) {
    teb_.Initialize(process_reader->Memory(), thread_.teb_address,
                    static_cast<size_t>(thread_.teb_size));
    has_teb_ = true;
  }

  if (process_reader->Is64Bit()) {
    const CONTEXT* native = thread_.native_context();
    if (!native) {
      LOG(ERROR) << "non-x64 context";
      return false;
    }
    context_.architecture = kCPUArchitectureX86_64;
    // context_ points into this object's own union, so a memberwise copy would still refer to the
    // source object; the class is not copyable.
    context_.x86_64 = &context_union_.x86_64;
    InitializeX64Context(*native, context_.x86_64);
    if ((EnabledXStateFeatures() & kXStateMaskCetU) &&
        InitializeX64XStateCet(*native, thread_.context.size(), context_.x86_64)) {
      // The shadow stack holds the return addresses that the stack itself may have
      // lost: keep the page it points into.
      const uint64_t ssp = context_.x86_64->xstate.cet_u.ssp;
      if (ssp != 0) {
        // Clearing the low 12 bits gives the start of the page: an ssp of 0x12345FE8 yields
        // 0x12345000.
        const uint64_t page = ssp & ~uint64_t{4095};
        if (info.CheckRangeReadable(page, 4096)) {
          auto snapshot = std::make_unique<MemorySnapshotGeneric>();
          snapshot->Initialize(process_reader->Memory(), page, 4096);
          pointed_to_memory_.push_back(std::move(snapshot));
        }
      }
    }
  } else {
    const WOW64_CONTEXT* wow64 = thread_.wow64_context();
    if (!wow64) {
      LOG(ERROR) << "non-x86 context";
      return false;
    }
    context_.architecture = kCPUArchitectureX86;
    context_.x86 = &context_union_.x86;
    InitializeX86Context(*wow64, context_.x86);
  }

  CaptureMemoryDelegateWin delegate(process_reader, thread_, &pointed_to_memory_,
                                    budget_remaining);
  CaptureMemory::CaptureAroundRegisters(context_, &delegate);
  // Registers come first, so they draw on the shared budget before the stack's pointers do.
  // Without has_stack_, stack_ was never initialized and must not be scanned.
  if (budget_remaining && has_stack_) CaptureMemory::CaptureAroundPointers(stack_, &delegate);
  return true;
}

std::vector<const MemorySnapshot*> ThreadSnapshotWin::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  // The stack is not listed here because Stack() returns it separately.
  if (has_teb_) result.push_back(&teb_);
  for (const auto& snapshot : pointed_to_memory_) result.push_back(snapshot.get());
  return result;
}

}  // namespace faultbay
