// CaptureCallerContext against registers that the test loaded itself.
#include "faultbay/client/capture_caller_context_win.h"

#include <gtest/gtest.h>
#include <string.h>

#include <stdint.h>

// Loads known registers through an assembly helper, captures them, and compares both the CONTEXT
// and the registers read back after the call with what was loaded. The helper and the test share
// the values array: the test fills the inputs, and the helper adds the stack pointer, the return
// address and the state after the call. A second test captures from ordinary compiled code, where
// only the ranges of Rip and Rsp can be checked.
extern "C" void FaultbayTestCallCaptureWithKnownRegisters(CONTEXT* context, uint64_t* values);

namespace faultbay {
namespace {

constexpr uint64_t kArithmeticFlags = 0x8D5;  // CF PF AF ZF SF OF

// The index order is shared by these names, the fields in ContextRegister and the values array;
// the special cases for 1 and 4 below depend on it.
const char* const kRegisterNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                        "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

uint64_t ContextRegister(const CONTEXT& c, int i) {
  const DWORD64* const fields[16] = {&c.Rax, &c.Rcx, &c.Rdx, &c.Rbx, &c.Rsp, &c.Rbp,
                                     &c.Rsi, &c.Rdi, &c.R8,  &c.R9,  &c.R10, &c.R11,
                                     &c.R12, &c.R13, &c.R14, &c.R15};
  return *fields[i];
}

TEST(CaptureCallerContextTest, StoresEveryRegisterAndChangesNone) {
  struct Case {
    const char* name;
    uint64_t pattern;
    uint64_t flags;
    uint32_t mxcsr;
  } cases[] = {
      // Every arithmetic flag set, flush-to-zero and round-toward-zero.
      {"flags set", 0xA5A5000000000000ull, 0x8D7, 0xFF80},
      // None set, the default MXCSR.
      {"flags clear", 0x5A5A5A5A00000000ull, 0x202, 0x1F80},
      {"all ones", 0xFFFFFFFFFFFF0000ull, 0x287, 0x1FA0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(16) CONTEXT context;
    // A nonzero fill makes a field that the capture leaves unwritten fail the zero checks below.
    memset(&context, 0xCC, sizeof(context));
    // Slots 0-15 hold the registers to load, 16 the flags, 17 the stack pointer, 18 the return
    // address, 19-34 the registers after the call, 35 the flags after it, 36 and 37 MXCSR before
    // and after, 38 and 39 the halves of xmm0.
    uint64_t values[40] = {};
    // Each register gets its own value, so a swapped pair shows up: in the first case rdx (i = 2)
    // is 0xA5A5000000003333.
    for (int i = 0; i < 16; ++i) values[i] = c.pattern | (uint64_t{0x1111} * (i + 1));
    values[16] = c.flags;
    values[36] = c.mxcsr;
    // The two halves are bitwise complements, so storing them in the wrong order can't pass.
    values[38] = 0x0123456789ABCDEFull ^ c.pattern;
    values[39] = 0xFEDCBA9876543210ull ^ c.pattern;

    FaultbayTestCallCaptureWithKnownRegisters(&context, values);

    EXPECT_EQ(context.ContextFlags, 0x10000Fu);
    for (int i = 0; i < 16; ++i) {
      SCOPED_TRACE(kRegisterNames[i]);
      uint64_t expected = values[i];
      if (i == 1) expected = reinterpret_cast<uintptr_t>(&context);  // the argument
      if (i == 4) expected = values[17];  // the caller's stack pointer after the return
      EXPECT_EQ(ContextRegister(context, i), expected) << "captured";
      EXPECT_EQ(values[19 + i], expected) << "after the call";
    }
    EXPECT_EQ(context.Rip, values[18]);
    // Only the arithmetic flags are compared, since user code can't freely set the rest: 0x8D7 has
    // the interrupt flag clear, yet it stays set while the test runs.
    EXPECT_EQ(context.EFlags & kArithmeticFlags, c.flags & kArithmeticFlags);
    EXPECT_EQ(values[35] & kArithmeticFlags, c.flags & kArithmeticFlags) << "flags changed";
    EXPECT_EQ(context.MxCsr, c.mxcsr);
    EXPECT_EQ(values[37], c.mxcsr) << "MXCSR changed";

    // The floating-point area is FXSAVE's: MXCSR and xmm0 as loaded.
    EXPECT_EQ(context.FltSave.MxCsr, c.mxcsr);
    EXPECT_EQ(static_cast<uint64_t>(context.FltSave.XmmRegisters[0].Low), values[38]);
    EXPECT_EQ(static_cast<uint64_t>(context.FltSave.XmmRegisters[0].High), values[39]);

    // The test doesn't load the segment registers, so the expected selectors are read directly
    // from the running thread.
    uint16_t cs, ds, es, fs, gs, ss;
    asm volatile("mov %%cs, %0" : "=r"(cs));
    asm volatile("mov %%ds, %0" : "=r"(ds));
    asm volatile("mov %%es, %0" : "=r"(es));
    asm volatile("mov %%fs, %0" : "=r"(fs));
    asm volatile("mov %%gs, %0" : "=r"(gs));
    asm volatile("mov %%ss, %0" : "=r"(ss));
    EXPECT_EQ(context.SegCs, cs);
    EXPECT_EQ(context.SegDs, ds);
    EXPECT_EQ(context.SegEs, es);
    EXPECT_EQ(context.SegFs, fs);
    EXPECT_EQ(context.SegGs, gs);
    EXPECT_EQ(context.SegSs, ss);

    for (DWORD64 home : {context.P1Home, context.P2Home, context.P3Home, context.P4Home,
                         context.P5Home, context.P6Home}) {
      EXPECT_EQ(home, 0u);
    }
    for (DWORD64 debug : {context.Dr0, context.Dr1, context.Dr2, context.Dr3, context.Dr6,
                          context.Dr7}) {
      EXPECT_EQ(debug, 0u);
    }
    // Nothing of the 0xCC fill survives in the vector state after the FXSAVE area.
    const auto* tail = reinterpret_cast<const uint8_t*>(&context.VectorRegister[0]);
    const auto* end = reinterpret_cast<const uint8_t*>(&context) + sizeof(context);
    bool all_zero = true;
    for (const uint8_t* p = tail; p < end; ++p) all_zero &= *p == 0;
    EXPECT_TRUE(all_zero);
  }
}

// Called from compiled code, the capture describes the caller: its stack pointer is
// the caller's, and the instruction pointer is inside the caller.
__attribute__((noinline)) void CaptureHere(CONTEXT* context, uintptr_t* frame) {
  *frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  CaptureCallerContext(context);
}

TEST(CaptureCallerContextTest, DescribesTheCaller) {
  alignas(16) CONTEXT context;
  uintptr_t frame = 0;
  CaptureHere(&context, &frame);
  uintptr_t function = reinterpret_cast<uintptr_t>(&CaptureHere);
  // Rip is the return address, which lies after the call instruction and so strictly above the
  // function's start. The 256-byte limit holds only while CaptureHere stays small.
  EXPECT_GT(context.Rip, function);
  EXPECT_LT(context.Rip, function + 256);
  // The stack grows down, so Rsp lies below the frame address, and less than 4096 bytes below it
  // for a frame this small.
  EXPECT_LT(context.Rsp, frame);
  EXPECT_GT(context.Rsp, frame - 4096);
}

}  // namespace
}  // namespace faultbay
