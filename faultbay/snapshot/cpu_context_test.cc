// CPUContext: accessors and the x87 save-area conversions.
#include "faultbay/snapshot/cpu_context.h"

#include <gtest/gtest.h>
#include <string.h>

namespace faultbay {
namespace {

// 80-bit values: 1.0, +0, and a denormal (exponent 0, mantissa non-zero).
void SetOne(uint8_t* value) {
  memset(value, 0, 10);
  value[7] = 0x80;
  value[8] = 0xFF;
  value[9] = 0x3F;
}

TEST(CPUContextTest, TagWords) {
  // Stack top at physical register 6 (fsw bits 11-13); registers ST(0) and ST(1)
  // are in use, that is physical 6 and 7.
  const uint16_t fsw = 6 << 11;
  uint8_t st_mm[8][16] = {};
  SetOne(st_mm[0]);  // ST(0) = 1.0 -> valid
  // ST(1) stays zero -> zero
  const uint8_t abridged = (1 << 6) | (1 << 7);
  const uint16_t full = CPUContext::FxsaveToFsaveTagWord(fsw, abridged, st_mm);
  // Physical 0-5 empty (3), 6 valid (0), 7 zero (1).
  EXPECT_EQ(full, 0x0FFF | (0 << 12) | (1 << 14));
  EXPECT_EQ(CPUContext::FsaveToFxsaveTagWord(full), abridged);
  EXPECT_EQ(CPUContext::FsaveToFxsaveTagWord(0xFFFF), 0);
  EXPECT_EQ(CPUContext::FsaveToFxsaveTagWord(0x0000), 0xFF);

  // A special value: denormal in ST(0).
  uint8_t special[8][16] = {};
  special[0][0] = 1;
  EXPECT_EQ(CPUContext::FxsaveToFsaveTagWord(0, 1, special), 0xFFFE);
}

TEST(CPUContextTest, SaveAreasRoundTrip) {
  CPUContextX86Fsave fsave = {};
  fsave.fcw = 0x037F;
  fsave.fsw = 7 << 11;
  fsave.ftw = 0x3FFF;  // physical 7 valid, the rest empty
  fsave.fpu_ip = 0x1234;
  fsave.fpu_cs = 0x23;
  fsave.fop = 0x55;
  fsave.fpu_dp = 0x5678;
  fsave.fpu_ds = 0x2B;
  SetOne(fsave.st[0]);
  CPUContextX86Fxsave fxsave;
  CPUContext::FsaveToFxsave(fsave, &fxsave);
  EXPECT_EQ(fxsave.ftw, 0x80);
  EXPECT_EQ(fxsave.fpu_ip, 0x1234u);
  EXPECT_EQ(memcmp(fxsave.st_mm[0], fsave.st[0], 10), 0);
  CPUContextX86Fsave back;
  CPUContext::FxsaveToFsave(fxsave, &back);
  EXPECT_EQ(back.ftw, fsave.ftw);
  EXPECT_EQ(back.fcw, fsave.fcw);
  EXPECT_EQ(back.fpu_dp, fsave.fpu_dp);
  EXPECT_EQ(memcmp(back.st, fsave.st, sizeof(back.st)), 0);
}

TEST(CPUContextTest, Accessors) {
  CPUContextX86_64 x64 = {};
  x64.rip = 0x1000;
  x64.rsp = 0x2000;
  CPUContext context;
  EXPECT_EQ(context.InstructionPointer(), 0u);
  context.architecture = kCPUArchitectureX86_64;
  context.x86_64 = &x64;
  EXPECT_EQ(context.InstructionPointer(), 0x1000u);
  EXPECT_EQ(context.StackPointer(), 0x2000u);
  EXPECT_TRUE(context.Is64Bit());
  CPUContextX86 x86 = {};
  x86.eip = 0x30;
  context.architecture = kCPUArchitectureX86;
  context.x86 = &x86;
  EXPECT_EQ(context.InstructionPointer(), 0x30u);
  EXPECT_FALSE(context.Is64Bit());
}

}  // namespace
}  // namespace faultbay
