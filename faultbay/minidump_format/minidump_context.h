// CPU context records as they appear in a minidump: the i386 CONTEXT (716 bytes) and
// the x86-64 CONTEXT (1232 bytes), optionally followed by a CONTEXT_EX and a compacted
// XSAVE area that carries the user-mode shadow-stack (CET) state.
//
// The layouts are the platform's own; they are spelled out here so that the file format
// does not depend on which architecture the writer itself is built for.
#ifndef FAULTBAY_MINIDUMP_FORMAT_MINIDUMP_CONTEXT_H_
#define FAULTBAY_MINIDUMP_FORMAT_MINIDUMP_CONTEXT_H_

#include <stddef.h>
#include <stdint.h>

namespace faultbay {

// ContextFlags bits.
constexpr uint32_t kMinidumpContextX86 = 0x00010000;
constexpr uint32_t kMinidumpContextX86Control = kMinidumpContextX86 | 0x1;
constexpr uint32_t kMinidumpContextX86Integer = kMinidumpContextX86 | 0x2;
constexpr uint32_t kMinidumpContextX86Segment = kMinidumpContextX86 | 0x4;
constexpr uint32_t kMinidumpContextX86FloatingPoint = kMinidumpContextX86 | 0x8;
constexpr uint32_t kMinidumpContextX86Debug = kMinidumpContextX86 | 0x10;
constexpr uint32_t kMinidumpContextX86Extended = kMinidumpContextX86 | 0x20;
constexpr uint32_t kMinidumpContextX86All = 0x0001003F;

constexpr uint32_t kMinidumpContextAMD64 = 0x00100000;
constexpr uint32_t kMinidumpContextAMD64Full = 0x0010001F;
constexpr uint32_t kMinidumpContextAMD64XState = 0x00100040;
constexpr uint32_t kMinidumpContextAMD64FullXState = 0x0010005F;

// Extended-state feature numbers used here.
constexpr uint32_t kMinidumpXStateFeatureCetU = 11;
constexpr uint64_t kMinidumpXStateCompactionEnabled = 1ull << 63;

#pragma pack(push, 1)

struct MinidumpUInt128 {
  uint64_t lo;
  uint64_t hi;
};
static_assert(sizeof(MinidumpUInt128) == 16);

// The legacy x87 save area (FSAVE layout) of the i386 CONTEXT.
struct MinidumpX87FloatingSaveArea {
  uint32_t ControlWord;
  uint32_t StatusWord;
  uint32_t TagWord;
  uint32_t ErrorOffset;
  uint32_t ErrorSelector;
  uint32_t DataOffset;
  uint32_t DataSelector;
  uint8_t RegisterArea[80];
  uint32_t Cr0NpxState;
};
static_assert(sizeof(MinidumpX87FloatingSaveArea) == 112);

// The 512-byte FXSAVE area in its 32-bit form (as stored in the i386 ExtendedRegisters).
struct MinidumpFxsave32 {
  uint16_t fcw;
  uint16_t fsw;
  uint8_t ftw;  // abridged: one bit per physical register, 1 = in use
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
  uint8_t st_mm[8][16];  // ST(i) order, 10 bytes used of each
  uint8_t xmm[8][16];
  uint8_t reserved_4[176];
  uint8_t available[48];
};
static_assert(sizeof(MinidumpFxsave32) == 512);

// The FXSAVE area in its 64-bit form (FltSave of the x86-64 CONTEXT).
struct MinidumpFxsave64 {
  uint16_t fcw;
  uint16_t fsw;
  uint8_t ftw;
  uint8_t reserved_1;
  uint16_t fop;
  uint64_t fpu_ip;
  uint64_t fpu_dp;
  uint32_t mxcsr;
  uint32_t mxcsr_mask;
  uint8_t st_mm[8][16];
  uint8_t xmm[16][16];
  uint8_t reserved_4[48];
  uint8_t available[48];
};
static_assert(sizeof(MinidumpFxsave64) == 512);

struct MinidumpContextX86 {
  uint32_t context_flags;
  uint32_t dr0;
  uint32_t dr1;
  uint32_t dr2;
  uint32_t dr3;
  uint32_t dr6;
  uint32_t dr7;
  MinidumpX87FloatingSaveArea float_save;
  uint32_t gs;
  uint32_t fs;
  uint32_t es;
  uint32_t ds;
  uint32_t edi;
  uint32_t esi;
  uint32_t ebx;
  uint32_t edx;
  uint32_t ecx;
  uint32_t eax;
  uint32_t ebp;
  uint32_t eip;
  uint32_t cs;
  uint32_t eflags;
  uint32_t esp;
  uint32_t ss;
  MinidumpFxsave32 fxsave;  // ExtendedRegisters
};
static_assert(sizeof(MinidumpContextX86) == 716);
static_assert(offsetof(MinidumpContextX86, float_save) == 28);
static_assert(offsetof(MinidumpContextX86, gs) == 140);
static_assert(offsetof(MinidumpContextX86, eip) == 184);
static_assert(offsetof(MinidumpContextX86, fxsave) == 204);

struct MinidumpContextAMD64 {
  uint64_t p1_home;
  uint64_t p2_home;
  uint64_t p3_home;
  uint64_t p4_home;
  uint64_t p5_home;
  uint64_t p6_home;
  uint32_t context_flags;
  uint32_t mx_csr;
  uint16_t cs;
  uint16_t ds;
  uint16_t es;
  uint16_t fs;
  uint16_t gs;
  uint16_t ss;
  uint32_t eflags;
  uint64_t dr0;
  uint64_t dr1;
  uint64_t dr2;
  uint64_t dr3;
  uint64_t dr6;
  uint64_t dr7;
  uint64_t rax;
  uint64_t rcx;
  uint64_t rdx;
  uint64_t rbx;
  uint64_t rsp;
  uint64_t rbp;
  uint64_t rsi;
  uint64_t rdi;
  uint64_t r8;
  uint64_t r9;
  uint64_t r10;
  uint64_t r11;
  uint64_t r12;
  uint64_t r13;
  uint64_t r14;
  uint64_t r15;
  uint64_t rip;
  MinidumpFxsave64 fxsave;  // FltSave
  MinidumpUInt128 vector_register[26];
  uint64_t vector_control;
  uint64_t debug_control;
  uint64_t last_branch_to_rip;
  uint64_t last_branch_from_rip;
  uint64_t last_exception_to_rip;
  uint64_t last_exception_from_rip;
};
static_assert(sizeof(MinidumpContextAMD64) == 1232);
static_assert(offsetof(MinidumpContextAMD64, context_flags) == 48);
static_assert(offsetof(MinidumpContextAMD64, eflags) == 68);
static_assert(offsetof(MinidumpContextAMD64, rax) == 120);
static_assert(offsetof(MinidumpContextAMD64, rip) == 248);
static_assert(offsetof(MinidumpContextAMD64, fxsave) == 256);
static_assert(offsetof(MinidumpContextAMD64, vector_register) == 768);

struct MinidumpContextChunk {
  int32_t Offset;
  uint32_t Length;
};
static_assert(sizeof(MinidumpContextChunk) == 8);

// CONTEXT_EX: offsets are relative to the CONTEXT_EX itself.
struct MinidumpContextEx {
  MinidumpContextChunk All;
  MinidumpContextChunk Legacy;
  MinidumpContextChunk XState;
};
static_assert(sizeof(MinidumpContextEx) == 24);

struct MinidumpXSaveAreaHeader {
  uint64_t Mask;
  uint64_t CompactionMask;
  uint64_t Reserved[6];
};
static_assert(sizeof(MinidumpXSaveAreaHeader) == 64);

// XSAVE component 11 (CET_U): the user-mode CET control MSR and the shadow stack pointer.
struct MinidumpAMD64XSaveFormatCetU {
  uint64_t cetmsr;
  uint64_t ssp;
};
static_assert(sizeof(MinidumpAMD64XSaveFormatCetU) == 16);

// The x86-64 CONTEXT followed by the CONTEXT_EX and the XSAVE area that holds one
// component (CET_U). With k components the record is 1360 + 16 k bytes.
struct MinidumpContextAMD64WithCet {
  MinidumpContextAMD64 context;
  MinidumpContextEx context_ex;
  uint8_t padding[40];  // the XSAVE header starts at a 64-byte boundary after CONTEXT_EX
  MinidumpXSaveAreaHeader xsave_header;
  MinidumpAMD64XSaveFormatCetU cet_u;
};
static_assert(offsetof(MinidumpContextAMD64WithCet, context_ex) == 1232);
static_assert(offsetof(MinidumpContextAMD64WithCet, xsave_header) == 1296);
static_assert(offsetof(MinidumpContextAMD64WithCet, cet_u) == 1360);
static_assert(sizeof(MinidumpContextAMD64WithCet) == 1376);

// Where the CET_U component sits in an uncompacted XSAVE image (legacy area + header),
// as recorded in the misc info stream's XState feature table.
constexpr uint32_t kMinidumpXStateCetUOffset = 576;
constexpr uint32_t kMinidumpXStateCetUSize = 16;

#pragma pack(pop)

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_FORMAT_MINIDUMP_CONTEXT_H_
