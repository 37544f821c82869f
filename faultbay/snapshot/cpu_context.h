// The CPU state of one thread (or of an exception) in a snapshot, in a form that does
// not depend on the layout of the system's CONTEXT records.
//
// A CPUContext names its architecture and points at the register set of that
// architecture, which the owning snapshot keeps alive:
//
//   const CPUContext* context = thread->Context();
//   if (context->architecture == kCPUArchitectureX86_64)
//     Use(context->x86_64->rip, context->x86_64->xstate.enabled_features);
//
// The x87/SSE state is held in FXSAVE form for both x86 flavours; FsaveToFxsave and
// FxsaveToFsave convert from and to the legacy 108-byte FNSAVE area that the i386
// CONTEXT record also carries.
#ifndef FAULTBAY_SNAPSHOT_CPU_CONTEXT_H_
#define FAULTBAY_SNAPSHOT_CPU_CONTEXT_H_

#include <stdint.h>

namespace faultbay {

// Numeric values are shared with the minidump writer's architecture table; do not
// renumber.
enum CPUArchitecture : uint32_t {
  kCPUArchitectureUnknown = 0,
  kCPUArchitectureX86 = 1,
  kCPUArchitectureX86_64 = 2,
  kCPUArchitectureARM = 3,
  kCPUArchitectureARM64 = 4,
  kCPUArchitectureMIPSEL = 5,
  kCPUArchitectureMIPS64EL = 6,
  kCPUArchitectureRISCV64 = 7,
};

#pragma pack(push, 1)

// The legacy x87 save area (FNSAVE, 108 bytes), as in FLOATING_SAVE_AREA without its
// Cr0NpxState tail.
struct CPUContextX86Fsave {
  uint16_t fcw;
  uint16_t reserved_1;
  uint16_t fsw;
  uint16_t reserved_2;
  uint16_t ftw;
  uint16_t reserved_3;
  uint32_t fpu_ip;
  uint16_t fpu_cs;
  uint16_t fop;
  uint32_t fpu_dp;
  uint16_t fpu_ds;
  uint16_t reserved_4;
  uint8_t st[8][10];
};
static_assert(sizeof(CPUContextX86Fsave) == 108, "FNSAVE area is 108 bytes");

// FXSAVE area of a 32-bit thread (512 bytes).
struct CPUContextX86Fxsave {
  uint16_t fcw;
  uint16_t fsw;
  uint8_t ftw;  // abridged tag word: one bit per register
  uint8_t reserved_1;
  uint16_t fop;
  uint32_t fpu_ip;
  uint16_t fpu_cs;
  uint16_t reserved_2;
  uint32_t fpu_dp;
  uint16_t fpu_ds;
  uint16_t reserved_3;
  uint32_t mxcsr;
  uint32_t mxcsr_mask;
  uint8_t st_mm[8][16];
  uint8_t xmm[8][16];
  uint8_t reserved_4[176];
  uint8_t available[48];
};
static_assert(sizeof(CPUContextX86Fxsave) == 512, "FXSAVE area is 512 bytes");

// FXSAVE area of a 64-bit thread (512 bytes, 64-bit FPU pointers).
struct CPUContextX86_64Fxsave {
  uint16_t fcw;
  uint16_t fsw;
  uint8_t ftw;
  uint8_t reserved_1;
  uint16_t fop;
  uint64_t fpu_ip_64;
  uint64_t fpu_dp_64;
  uint32_t mxcsr;
  uint32_t mxcsr_mask;
  uint8_t st_mm[8][16];
  uint8_t xmm[16][16];
  uint8_t reserved_4[48];
  uint8_t available[48];
};
static_assert(sizeof(CPUContextX86_64Fxsave) == 512, "FXSAVE area is 512 bytes");

#pragma pack(pop)

struct CPUContextX86 {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
  uint32_t edi;
  uint32_t esi;
  uint32_t ebp;
  uint32_t esp;
  uint32_t eip;
  uint32_t eflags;
  uint16_t cs;
  uint16_t ds;
  uint16_t es;
  uint16_t fs;
  uint16_t gs;
  uint16_t ss;
  CPUContextX86Fxsave fxsave;
  uint32_t dr0;
  uint32_t dr1;
  uint32_t dr2;
  uint32_t dr3;
  uint32_t dr4;  // obsolete alias of dr6
  uint32_t dr5;  // obsolete alias of dr7
  uint32_t dr6;
  uint32_t dr7;
};

struct CPUContextX86_64 {
  uint64_t rax;
  uint64_t rbx;
  uint64_t rcx;
  uint64_t rdx;
  uint64_t rdi;
  uint64_t rsi;
  uint64_t rbp;
  uint64_t rsp;
  uint64_t r8;
  uint64_t r9;
  uint64_t r10;
  uint64_t r11;
  uint64_t r12;
  uint64_t r13;
  uint64_t r14;
  uint64_t r15;
  uint64_t rip;
  uint64_t rflags;
  uint16_t cs;
  uint16_t ds;
  uint16_t es;
  uint16_t fs;
  uint16_t gs;
  uint16_t ss;
  CPUContextX86_64Fxsave fxsave;
  uint64_t dr0;
  uint64_t dr1;
  uint64_t dr2;
  uint64_t dr3;
  uint64_t dr4;
  uint64_t dr5;
  uint64_t dr6;
  uint64_t dr7;

  // Extended processor state beyond FXSAVE. enabled_features is non-zero when the
  // context was captured with CONTEXT_XSTATE; it is the XSAVE feature mask in force.
  struct XState {
    uint64_t enabled_features;
    // User-mode control-flow enforcement state (XSAVE feature 11), valid when bit 11
    // of enabled_features is set.
    struct CetU {
      uint64_t cetmsr;  // IA32_U_CET
      uint64_t ssp;     // IA32_PL3_SSP, the shadow stack pointer
    } cet_u;
  } xstate;
};

// XSAVE feature number of the user-mode CET state (the shadow stack).
constexpr uint32_t kXStateFeatureCetU = 11;
constexpr uint64_t kXStateMaskCetU = uint64_t{1} << kXStateFeatureCetU;

struct CPUContext {
  CPUArchitecture architecture = kCPUArchitectureUnknown;
  union {
    CPUContextX86* x86;
    CPUContextX86_64* x86_64;
  };

  CPUContext() : x86(nullptr) {}

  // The instruction and stack pointers of whichever architecture; 0 for an unknown
  // one.
  uint64_t InstructionPointer() const;
  uint64_t StackPointer() const;
  bool Is64Bit() const;

  // Tag-word conversion between the full FNSAVE form (2 bits per register, relative
  // to the top of stack) and the abridged FXSAVE form (1 bit per physical register).
  static uint16_t FxsaveToFsaveTagWord(uint16_t fsw, uint8_t fxsave_tag,
                                       const uint8_t (*st_mm)[16]);
  static uint8_t FsaveToFxsaveTagWord(uint16_t fsave_tag);
  static void FsaveToFxsave(const CPUContextX86Fsave& fsave, CPUContextX86Fxsave* fxsave);
  static void FxsaveToFsave(const CPUContextX86Fxsave& fxsave, CPUContextX86Fsave* fsave);
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_CPU_CONTEXT_H_
