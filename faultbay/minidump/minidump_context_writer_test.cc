// CPU context records.
#include "faultbay/minidump/minidump_context_writer.h"

#include <string.h>

#include <memory>

#include "faultbay/minidump_format/minidump_context.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "faultbay/snapshot/cpu_context.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"

namespace faultbay {
namespace {

// Writes `writer` alone and returns its bytes.
std::string WriteContext(MinidumpContextWriter* writer) {
  // The file lives in memory. A failed write is reported but does not stop the test, so callers
  // check the size before they rely on the contents.
  StringFile file;
  EXPECT_TRUE(writer->WriteEverything(&file));
  return file.string();
}

TEST(MinidumpContextWriterTest, AMD64) {
  test::TestCPUContext cpu(kCPUArchitectureX86_64);
  CPUContextX86_64* regs = cpu.x86_64();
  // Each general register gets a different value, so that a copy into the wrong field shows up.
  regs->rax = 0x1111;
  regs->rbx = 0x2222;
  regs->rcx = 0x3333;
  regs->rdx = 0x4444;
  regs->rsp = 0x5555;
  regs->r15 = 0xf15;
  regs->rip = 0x401000;
  regs->rflags = 0x246;
  regs->cs = 0x33;
  regs->ss = 0x2b;
  regs->dr7 = 0x77;
  regs->fxsave.mxcsr = 0x1f80;
  regs->fxsave.fcw = 0x27f;
  // A byte well inside the image, to show that the copy reaches past the control words at its
  // start.
  regs->fxsave.xmm[3][0] = 0xAB;

  std::unique_ptr<MinidumpContextWriter> writer =
      MinidumpContextWriter::CreateFromSnapshot(cpu.context());
  ASSERT_TRUE(writer);
  std::string bytes = WriteContext(writer.get());
  // Has to be fatal: the memcpy below reads a full record and would run past a shorter string.
  ASSERT_EQ(bytes.size(), sizeof(MinidumpContextAMD64));
  MinidumpContextAMD64 context;
  memcpy(&context, bytes.data(), sizeof(context));
  EXPECT_EQ(context.context_flags, 0x10001Fu);
  EXPECT_EQ(context.rax, 0x1111u);
  EXPECT_EQ(context.rbx, 0x2222u);
  EXPECT_EQ(context.rcx, 0x3333u);
  EXPECT_EQ(context.rdx, 0x4444u);
  EXPECT_EQ(context.rsp, 0x5555u);
  EXPECT_EQ(context.r15, 0xf15u);
  EXPECT_EQ(context.rip, 0x401000u);
  EXPECT_EQ(context.eflags, 0x246u);
  EXPECT_EQ(context.cs, 0x33);
  EXPECT_EQ(context.ss, 0x2b);
  EXPECT_EQ(context.dr7, 0x77u);
  // The one MXCSR value set above must arrive in both places that hold it.
  EXPECT_EQ(context.mx_csr, 0x1f80u);
  EXPECT_EQ(context.fxsave.mxcsr, 0x1f80u);
  EXPECT_EQ(context.fxsave.fcw, 0x27f);
  EXPECT_EQ(context.fxsave.xmm[3][0], 0xAB);
}

TEST(MinidumpContextWriterTest, AMD64WithShadowStack) {
  test::TestCPUContext cpu(kCPUArchitectureX86_64);
  cpu.x86_64()->rip = 0x1234;
  // 0x807 sets bits 0, 1, 2 and 11. Bit 11 is the CET user state and makes the writer add the
  // tail; the lower three concern x87, SSE and AVX state and add no component here.
  cpu.x86_64()->xstate.enabled_features = 0x807;
  cpu.x86_64()->xstate.cet_u.cetmsr = 0x1;
  cpu.x86_64()->xstate.cet_u.ssp = 0x7fff0000;
  std::unique_ptr<MinidumpContextWriter> writer =
      MinidumpContextWriter::CreateFromSnapshot(cpu.context());
  std::string bytes = WriteContext(writer.get());
  // 1232 bytes of CONTEXT, 64 up to the XSAVE header, 64 for that header and 16 for the CET state.
  ASSERT_EQ(bytes.size(), 1376u);
  MinidumpContextAMD64WithCet record;
  memcpy(&record, bytes.data(), sizeof(record));
  // The plain record's 0x10001F with 0x40 added, the flag for extended state.
  EXPECT_EQ(record.context.context_flags, 0x10005Fu);
  EXPECT_EQ(record.context.rip, 0x1234u);
  // Offsets count from CONTEXT_EX, so going back over the 1232-byte CONTEXT gives a negative
  // number.
  EXPECT_EQ(record.context_ex.All.Offset, -1232);
  EXPECT_EQ(record.context_ex.All.Length, 1376u);
  EXPECT_EQ(record.context_ex.Legacy.Offset, -1232);
  EXPECT_EQ(record.context_ex.Legacy.Length, 1232u);
  EXPECT_EQ(record.context_ex.XState.Offset, 64);
  EXPECT_EQ(record.context_ex.XState.Length, 80u);
  // Only bit 11 is set, although the snapshot enabled four features: the mask lists what the
  // record holds.
  EXPECT_EQ(record.xsave_header.Mask, 0x800u);
  EXPECT_EQ(record.xsave_header.CompactionMask, 0x8000000000000800ull);
  EXPECT_EQ(record.cet_u.cetmsr, 0x1u);
  EXPECT_EQ(record.cet_u.ssp, 0x7fff0000u);
  // The padding is written to the file too, so it must carry the zeros of the cleared record.
  for (uint8_t byte : record.padding) EXPECT_EQ(byte, 0);
}

TEST(MinidumpContextWriterTest, X86LegacyFloatAreaFromFxsave) {
  test::TestCPUContext cpu(kCPUArchitectureX86);
  CPUContextX86* regs = cpu.x86();
  regs->eax = 0xa;
  regs->ebx = 0xb;
  regs->ecx = 0xc;
  regs->edx = 0xd;
  regs->edi = 0xd1;
  regs->esi = 0x51;
  regs->ebp = 0xb9;
  regs->esp = 0x59;
  regs->eip = 0x401000;
  regs->eflags = 0x202;
  regs->cs = 0x23;
  regs->ds = 0x2b;
  regs->es = 0x2b;
  regs->fs = 0x53;
  regs->gs = 0x2b;
  regs->ss = 0x2b;
  regs->dr0 = 0x100;
  regs->dr6 = 0x600;
  regs->dr7 = 0x700;
  regs->fxsave.fcw = 0x037f;
  // The top-of-stack field is bits 11 to 13, and 7 << 11 is 0x3800. ST(0) is therefore physical
  // register 7, the one marked in the tag byte below.
  regs->fxsave.fsw = 0x3800;  // top of stack 7
  regs->fxsave.ftw = 0x80;    // physical register 7 (ST(0)) in use
  regs->fxsave.fop = 0x1d9;
  regs->fxsave.fpu_ip = 0x1234;
  regs->fxsave.fpu_cs = 0x23;
  regs->fxsave.fpu_dp = 0x5678;
  regs->fxsave.fpu_ds = 0x2b;
  // ST(0) = 1.0: exponent 0x3fff, integer bit set.
  const uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f};
  // Only the 10 bytes of the value are set; an FXSAVE register slot is 16 bytes wide, whereas the
  // legacy area packs its registers 10 bytes apart.
  memcpy(regs->fxsave.st_mm[0], one, sizeof(one));
  regs->fxsave.mxcsr = 0x1f80;

  std::unique_ptr<MinidumpContextWriter> writer =
      MinidumpContextWriter::CreateFromSnapshot(cpu.context());
  ASSERT_TRUE(writer);
  std::string bytes = WriteContext(writer.get());
  // 204 bytes up to and including the legacy part, then the 512-byte FXSAVE image.
  ASSERT_EQ(bytes.size(), 716u);
  MinidumpContextX86 context;
  memcpy(&context, bytes.data(), sizeof(context));
  EXPECT_EQ(context.context_flags, 0x1003Fu);
  EXPECT_EQ(context.eax, 0xau);
  EXPECT_EQ(context.ebx, 0xbu);
  EXPECT_EQ(context.ecx, 0xcu);
  EXPECT_EQ(context.edx, 0xdu);
  EXPECT_EQ(context.edi, 0xd1u);
  EXPECT_EQ(context.esi, 0x51u);
  EXPECT_EQ(context.ebp, 0xb9u);
  EXPECT_EQ(context.esp, 0x59u);
  EXPECT_EQ(context.eip, 0x401000u);
  EXPECT_EQ(context.eflags, 0x202u);
  EXPECT_EQ(context.cs, 0x23u);
  EXPECT_EQ(context.fs, 0x53u);
  EXPECT_EQ(context.dr0, 0x100u);
  EXPECT_EQ(context.dr6, 0x600u);
  EXPECT_EQ(context.dr7, 0x700u);
  // The FXSAVE image goes unchanged into ExtendedRegisters.
  EXPECT_EQ(memcmp(&context.fxsave, &regs->fxsave, 512), 0);
  // And the legacy area carries the same state in FNSAVE form.
  EXPECT_EQ(context.float_save.ControlWord & 0xffff, 0x037fu);
  // The legacy area keeps these 16-bit words in 32-bit fields, so the checks mask off the upper
  // half.
  EXPECT_EQ(context.float_save.StatusWord & 0xffff, 0x3800u);
  // Register 7 valid (00), all others empty (11).
  EXPECT_EQ(context.float_save.TagWord & 0xffff, 0x3fffu);
  // The selector field is shared: the code segment sits in its low half and the last opcode,
  // 0x1d9, in its high half.
  EXPECT_EQ(context.float_save.ErrorOffset, 0x1234u);
  EXPECT_EQ(context.float_save.ErrorSelector & 0xffff, 0x23u);
  EXPECT_EQ(context.float_save.ErrorSelector >> 16, 0x1d9u);
  EXPECT_EQ(context.float_save.DataOffset, 0x5678u);
  EXPECT_EQ(context.float_save.DataSelector & 0xffff, 0x2bu);
  // Registers are stored in stack order, so ST(0) comes first even though it is physical register
  // 7.
  EXPECT_EQ(memcmp(context.float_save.RegisterArea, one, sizeof(one)), 0);
  // This field lies beyond the FSAVE image, so the converted state does not supply it and the
  // writer sets it to zero.
  EXPECT_EQ(context.float_save.Cr0NpxState, 0u);
}

TEST(MinidumpContextWriterTest, UnknownArchitectureHasNoRecord) {
  // ARM64 is a valid architecture value with no case in the factory's switch, so it reaches the
  // default branch and yields null.
  test::TestCPUContext cpu(kCPUArchitectureARM64);
  EXPECT_EQ(MinidumpContextWriter::CreateFromSnapshot(cpu.context()), nullptr);
}

}  // namespace
}  // namespace faultbay
