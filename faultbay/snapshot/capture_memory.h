// CaptureMemory: decides which memory around a thread's registers, and around the
// pointers found on its stack, goes into a report.
//
// For each interesting value (the instruction pointer and the general registers
// except the stack pointer, in a fixed order; or each pointer-sized word of a range)
// a 512-byte window [value - 128, value + 384) is taken, cut to its readable parts,
// and offered to the delegate, which applies the budget and keeps what it wants:
//
//   class Collector : public CaptureMemory::Delegate { ... };
//   Collector collector(...);
//   CaptureMemory::CaptureAroundRegisters(context, &collector);
//   if (stack) CaptureMemory::CaptureAroundPointers(*stack, &collector);
//
// Values below 0x10000, and in the top 64 KiB of the address space, are never
// addresses of data and are skipped. The register order decides what a small budget
// keeps: x86-64 RIP, RAX, RBX, RCX, RDX, RDI, RSI, RBP, R8..R15; x86 EIP, EAX, EBX,
// ECX, EDX, EDI, ESI, EBP.
#ifndef FAULTBAY_SNAPSHOT_CAPTURE_MEMORY_H_
#define FAULTBAY_SNAPSHOT_CAPTURE_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "faultbay/snapshot/module_snapshot.h"

namespace faultbay {

struct CPUContext;
class MemorySnapshot;

class CaptureMemory {
 public:
  class Delegate {
   public:
    // The bitness of the process, which decides pointer size and the upper limit.
    virtual bool Is64Bit() const = 0;
    // Reads exactly `size` bytes; false (logged) on failure.
    [[nodiscard]] virtual bool ReadMemory(uint64_t address, size_t size, void* buffer) const = 0;
    // The readable parts of `range`, ascending.
    virtual std::vector<AddressRange> GetReadableRanges(const AddressRange& range) const = 0;
    // Offered one readable range; the delegate decides whether to keep it.
    virtual void AppendNewRange(const AddressRange& range) = 0;
    // True once the delegate keeps nothing more (its budget is spent): the capture
    // then stops looking, which bounds the work on a large stack or a large map.
    virtual bool BudgetSpent() const { return false; }

   protected:
    ~Delegate() = default;
  };

  static constexpr uint64_t kWindowBefore = 128;
  static constexpr uint64_t kWindowAfter = 384;

  // Windows around the registers of `context` (x86 or x86-64; others are ignored).
  static void CaptureAroundRegisters(const CPUContext& context, Delegate* delegate);
  // Windows around every aligned pointer-sized word of `memory`, whose address and
  // size must be multiples of the pointer size ("unaligned range" otherwise). The
  // range is read in pieces of 64 KiB, and the scan ends when the delegate's budget
  // is spent.
  static void CaptureAroundPointers(const MemorySnapshot& memory, Delegate* delegate);
  // The window around one value.
  static void CaptureWindowAround(uint64_t value, Delegate* delegate);
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_CAPTURE_MEMORY_H_
