// CPUContext accessors and the x87 save-area conversions.
#include "faultbay/snapshot/cpu_context.h"

#include <string.h>

namespace faultbay {
namespace {

// The full tag of one register from its 80-bit value: 0 valid, 1 zero, 2 special.
uint16_t ClassifyX87Register(const uint8_t* value) {
  uint64_t mantissa;
  memcpy(&mantissa, value, sizeof(mantissa));
  // The mask drops the sign bit, so negative values classify like positive ones. For 1.0, bytes
  // 0xFF and 0x3F give exponent 0x3FFF.
  const uint16_t exponent = static_cast<uint16_t>((value[8] | (value[9] << 8)) & 0x7FFF);
  if (exponent == 0x7FFF) return 2;
  if (exponent == 0) return mantissa == 0 ? 1 : 2;
  // The 80-bit format stores its integer bit explicitly, as the mantissa's top bit. A normal
  // number has it set; with it clear the value is special.
  return (mantissa >> 63) ? 0 : 2;
}

}  // namespace

uint64_t CPUContext::InstructionPointer() const {
  switch (architecture) {
    case kCPUArchitectureX86:
      return x86 ? x86->eip : 0;
    case kCPUArchitectureX86_64:
      return x86_64 ? x86_64->rip : 0;
    default:
      return 0;
  }
}

uint64_t CPUContext::StackPointer() const {
  switch (architecture) {
    case kCPUArchitectureX86:
      return x86 ? x86->esp : 0;
    case kCPUArchitectureX86_64:
      return x86_64 ? x86_64->rsp : 0;
    default:
      return 0;
  }
}

// Depends on the architecture alone, so it works before a register set is attached. An unknown
// architecture counts as not 64-bit.
bool CPUContext::Is64Bit() const {
  switch (architecture) {
    case kCPUArchitectureX86_64:
    case kCPUArchitectureARM64:
    case kCPUArchitectureMIPS64EL:
    case kCPUArchitectureRISCV64:
      return true;
    default:
      return false;
  }
}

uint16_t CPUContext::FxsaveToFsaveTagWord(uint16_t fsw, uint8_t fxsave_tag,
                                          const uint8_t (*st_mm)[16]) {
  // The abridged tag has one bit per physical register; the values in st_mm are
  // ordered by stack position, which starts at the top-of-stack register.
  const int top = (fsw >> 11) & 7;
  uint16_t tag = 0;
  for (int physical = 0; physical < 8; ++physical) {
    uint16_t register_tag = 3;  // empty
    if (fxsave_tag & (1 << physical)) {
      // With top 6, physical 7 is ST(1) and physical 0 is ST(2). Adding 8 keeps the dividend from
      // going negative, which would give a negative index.
      const int stack_index = (physical - top + 8) % 8;
      register_tag = ClassifyX87Register(st_mm[stack_index]);
    }
    tag |= static_cast<uint16_t>(register_tag << (physical * 2));
  }
  return tag;
}

uint8_t CPUContext::FsaveToFxsaveTagWord(uint16_t fsave_tag) {
  uint8_t tag = 0;
  for (int physical = 0; physical < 8; ++physical) {
    // Valid, zero and special all collapse into one "in use" bit, so the way back needs the
    // register values. For example, 0x3FFF becomes 0x80.
    if (((fsave_tag >> (physical * 2)) & 3) != 3) tag |= static_cast<uint8_t>(1 << physical);
  }
  return tag;
}

void CPUContext::FsaveToFxsave(const CPUContextX86Fsave& fsave, CPUContextX86Fxsave* fxsave) {
  // Clears what the FNSAVE area cannot supply: the SSE state, the reserved fields and the six
  // bytes after each 10-byte register.
  memset(fxsave, 0, sizeof(*fxsave));
  fxsave->fcw = fsave.fcw;
  fxsave->fsw = fsave.fsw;
  fxsave->ftw = FsaveToFxsaveTagWord(fsave.ftw);
  fxsave->fop = fsave.fop;
  fxsave->fpu_ip = fsave.fpu_ip;
  fxsave->fpu_cs = fsave.fpu_cs;
  fxsave->fpu_dp = fsave.fpu_dp;
  fxsave->fpu_ds = fsave.fpu_ds;
  for (int i = 0; i < 8; ++i) memcpy(fxsave->st_mm[i], fsave.st[i], sizeof(fsave.st[i]));
}

void CPUContext::FxsaveToFsave(const CPUContextX86Fxsave& fxsave, CPUContextX86Fsave* fsave) {
  memset(fsave, 0, sizeof(*fsave));
  fsave->fcw = fxsave.fcw;
  fsave->fsw = fxsave.fsw;
  fsave->ftw = FxsaveToFsaveTagWord(fxsave.fsw, fxsave.ftw, fxsave.st_mm);
  fsave->fpu_ip = fxsave.fpu_ip;
  fsave->fpu_cs = fxsave.fpu_cs;
  fsave->fop = fxsave.fop;
  fsave->fpu_dp = fxsave.fpu_dp;
  fsave->fpu_ds = fxsave.fpu_ds;
  // The size is that of the 10-byte destination; copying the 16-byte source slot would overrun it.
  for (int i = 0; i < 8; ++i) memcpy(fsave->st[i], fxsave.st_mm[i], sizeof(fsave->st[i]));
}

}  // namespace faultbay
