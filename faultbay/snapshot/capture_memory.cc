// CaptureMemory: windows around register values and stack words.
#include "faultbay/snapshot/capture_memory.h"

#include <string.h>

#include <algorithm>

#include "base/logging.h"
#include "faultbay/snapshot/cpu_context.h"
#include "faultbay/snapshot/memory_snapshot.h"

namespace faultbay {

void CaptureMemory::CaptureWindowAround(uint64_t value, Delegate* delegate) {
  // The first 64 KiB are never mapped, and the top 64 KiB are not user memory: such
  // values are small integers, flags or negative numbers, not pointers.
  constexpr uint64_t kLowest = 0x10000;
  const uint64_t highest = delegate->Is64Bit() ? 0xFFFFFFFFFFFEFFFFull : 0xFFFEFFFFull;
  if (value < kLowest || value > highest) return;
  if (delegate->BudgetSpent()) return;
  const AddressRange window = {value - kWindowBefore, kWindowBefore + kWindowAfter};
  for (const AddressRange& range : delegate->GetReadableRanges(window)) {
    delegate->AppendNewRange(range);
  }
}

void CaptureMemory::CaptureAroundRegisters(const CPUContext& context, Delegate* delegate) {
  if (context.architecture == kCPUArchitectureX86_64 && context.x86_64) {
    const CPUContextX86_64& c = *context.x86_64;
    for (uint64_t value : {c.rip, c.rax, c.rbx, c.rcx, c.rdx, c.rdi, c.rsi, c.rbp, c.r8, c.r9,
                           c.r10, c.r11, c.r12, c.r13, c.r14, c.r15}) {
      CaptureWindowAround(value, delegate);
    }
  } else if (context.architecture == kCPUArchitectureX86 && context.x86) {
    const CPUContextX86& c = *context.x86;
    for (uint32_t value : {c.eip, c.eax, c.ebx, c.ecx, c.edx, c.edi, c.esi, c.ebp}) {
      CaptureWindowAround(value, delegate);
    }
  }
}

void CaptureMemory::CaptureAroundPointers(const MemorySnapshot& memory, Delegate* delegate) {
  const size_t pointer_size = delegate->Is64Bit() ? 8 : 4;
  if (memory.Address() % pointer_size != 0 || memory.Size() % pointer_size != 0) {
    LOG(ERROR) << "unaligned range";
    return;
  }
  // The range is a stack whose bounds come from the client's TEB: read it in pieces
  // (a multiple of both pointer sizes), and stop as soon as nothing more can be kept.
  constexpr size_t kPieceSize = 64 * 1024;
  uint8_t buffer[kPieceSize];
  uint64_t address = memory.Address();
  size_t remaining = memory.Size();
  while (remaining > 0 && !delegate->BudgetSpent()) {
    const size_t piece = std::min(remaining, kPieceSize);
    if (!delegate->ReadMemory(address, piece, buffer)) {
      LOG(ERROR) << "ReadMemory";
      return;
    }
    for (size_t offset = 0; offset < piece && !delegate->BudgetSpent();
         offset += pointer_size) {
      uint64_t value = 0;
      if (pointer_size == 8) {
        memcpy(&value, buffer + offset, 8);
      } else {
        uint32_t narrow;
        memcpy(&narrow, buffer + offset, 4);
        value = narrow;
      }
      CaptureWindowAround(value, delegate);
    }
    address += piece;
    remaining -= piece;
  }
}

}  // namespace faultbay
