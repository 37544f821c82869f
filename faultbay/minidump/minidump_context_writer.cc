// Conversion of snapshot CPU contexts into the platform's CONTEXT records.
#include "faultbay/minidump/minidump_context_writer.h"

#include <string.h>

#include "base/logging.h"
#include "faultbay/snapshot/cpu_context.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

// Copies a snapshot's registers into the CONTEXT layout of its architecture and writes that as one
// record. CreateFromSnapshot picks the writer and fills it; the base class takes the object size
// from ContextSize. The x86 record has a fixed size, while the x86-64 one grows by a tail once
// SetCetU has run. Floating-point state is copied as raw memory, which is why these layouts must
// agree in size.
static_assert(sizeof(CPUContextX86Fxsave) == sizeof(MinidumpFxsave32));
static_assert(sizeof(CPUContextX86_64Fxsave) == sizeof(MinidumpFxsave64));
// The legacy save area is the FSAVE image plus one trailing field, so the copy must end exactly
// where Cr0NpxState begins.
static_assert(sizeof(CPUContextX86Fsave) ==
              offsetof(MinidumpX87FloatingSaveArea, Cr0NpxState));

MinidumpContextWriter::MinidumpContextWriter() = default;
MinidumpContextWriter::~MinidumpContextWriter() = default;

// static
std::unique_ptr<MinidumpContextWriter> MinidumpContextWriter::CreateFromSnapshot(
    const CPUContext* context) {
  // The context is dereferenced without a test, so callers must pass a non-null one.
  switch (context->architecture) {
    case kCPUArchitectureX86: {
      auto writer = std::make_unique<MinidumpContextX86Writer>();
      writer->InitializeFromSnapshot(context->x86);
      return writer;
    }
    case kCPUArchitectureX86_64: {
      auto writer = std::make_unique<MinidumpContextAMD64Writer>();
      writer->InitializeFromSnapshot(context->x86_64);
      return writer;
    }
    default:
      LOG(ERROR) << "unknown context architecture " << context->architecture;
      return nullptr;
  }
}

size_t MinidumpContextWriter::ObjectSize() { return ContextSize(); }

MinidumpContextX86Writer::MinidumpContextX86Writer() {
  // A writer that is never initialised from a snapshot still writes zeros rather than stray
  // memory.
  memset(&context_, 0, sizeof(context_));
  context_.context_flags = kMinidumpContextX86;
}

MinidumpContextX86Writer::~MinidumpContextX86Writer() = default;

void MinidumpContextX86Writer::InitializeFromSnapshot(const CPUContextX86* context) {
  CHECK_EQ(state(), State::kMutable);
  // Drops whatever was set through context() before, so changes made through that pointer have to
  // follow this call. The flags are set after the clearing for the same reason.
  memset(&context_, 0, sizeof(context_));
  context_.context_flags = kMinidumpContextX86All;

  context_.dr0 = context->dr0;
  context_.dr1 = context->dr1;
  context_.dr2 = context->dr2;
  context_.dr3 = context->dr3;
  context_.dr6 = context->dr6;
  context_.dr7 = context->dr7;

  // Readers that know only the legacy x87 area find the same state there as in the
  // FXSAVE image.
  CPUContextX86Fsave fsave;
  // The x87 state is laid out differently in the two forms, for example in its tags and register
  // spacing, so it needs a conversion and not a plain copy.
  CPUContext::FxsaveToFsave(context->fxsave, &fsave);
  memcpy(&context_.float_save, &fsave, sizeof(fsave));
  context_.float_save.Cr0NpxState = 0;

  context_.gs = context->gs;
  context_.fs = context->fs;
  context_.es = context->es;
  context_.ds = context->ds;
  context_.edi = context->edi;
  context_.esi = context->esi;
  context_.ebx = context->ebx;
  context_.edx = context->edx;
  context_.ecx = context->ecx;
  context_.eax = context->eax;
  context_.ebp = context->ebp;
  context_.eip = context->eip;
  context_.cs = context->cs;
  context_.eflags = context->eflags;
  context_.esp = context->esp;
  context_.ss = context->ss;

  memcpy(&context_.fxsave, &context->fxsave, sizeof(context_.fxsave));
}

size_t MinidumpContextX86Writer::ContextSize() const { return sizeof(context_); }

bool MinidumpContextX86Writer::WriteObject(FileWriterInterface* file) {
  return file->Write(&context_, sizeof(context_));
}

MinidumpContextAMD64Writer::MinidumpContextAMD64Writer() {
  memset(&record_, 0, sizeof(record_));
  record_.context.context_flags = kMinidumpContextAMD64;
}

MinidumpContextAMD64Writer::~MinidumpContextAMD64Writer() = default;

void MinidumpContextAMD64Writer::InitializeFromSnapshot(const CPUContextX86_64* context) {
  CHECK_EQ(state(), State::kMutable);
  memset(&record_, 0, sizeof(record_));
  // Reset together with the record, so that filling the writer again from a snapshot without
  // shadow-stack state brings back the short form.
  has_cet_u_ = false;

  MinidumpContextAMD64& out = record_.context;
  out.context_flags = kMinidumpContextAMD64Full;
  // MXCSR is stored twice in this CONTEXT, here and inside the FXSAVE image copied below.
  out.mx_csr = context->fxsave.mxcsr;
  out.cs = context->cs;
  out.ds = context->ds;
  out.es = context->es;
  out.fs = context->fs;
  out.gs = context->gs;
  out.ss = context->ss;
  // The CONTEXT field has 32 bits; the upper half of RFLAGS is reserved and is dropped.
  out.eflags = static_cast<uint32_t>(context->rflags);
  out.dr0 = context->dr0;
  out.dr1 = context->dr1;
  out.dr2 = context->dr2;
  out.dr3 = context->dr3;
  out.dr6 = context->dr6;
  out.dr7 = context->dr7;
  out.rax = context->rax;
  out.rcx = context->rcx;
  out.rdx = context->rdx;
  out.rbx = context->rbx;
  out.rsp = context->rsp;
  out.rbp = context->rbp;
  out.rsi = context->rsi;
  out.rdi = context->rdi;
  out.r8 = context->r8;
  out.r9 = context->r9;
  out.r10 = context->r10;
  out.r11 = context->r11;
  out.r12 = context->r12;
  out.r13 = context->r13;
  out.r14 = context->r14;
  out.r15 = context->r15;
  out.rip = context->rip;
  memcpy(&out.fxsave, &context->fxsave, sizeof(out.fxsave));

  // The CET values are used only if the snapshot marks that feature as enabled; otherwise the
  // record stays a plain CONTEXT.
  if (context->xstate.enabled_features & kXStateMaskCetU) {
    SetCetU(context->xstate.cet_u.cetmsr, context->xstate.cet_u.ssp);
  }
}

// Call this after InitializeFromSnapshot, which clears the record and would discard the tail. It
// replaces the whole flags value, and from then on ContextSize reports the longer record.
void MinidumpContextAMD64Writer::SetCetU(uint64_t cetmsr, uint64_t ssp) {
  CHECK_EQ(state(), State::kMutable);
  has_cet_u_ = true;
  record_.context.context_flags = kMinidumpContextAMD64FullXState;

  // Offsets of CONTEXT_EX are relative to itself: the CONTEXT lies before it and the
  // XSAVE area (header and one 16-byte component) after it.
  constexpr int32_t kContextSize = static_cast<int32_t>(sizeof(MinidumpContextAMD64));
  // This comes to 64 bytes, and the length below to 80: a 64-byte header and 16 bytes of CET
  // state. With the 1232-byte CONTEXT in front, the whole record has 1376 bytes.
  constexpr uint32_t kXStateOffset = offsetof(MinidumpContextAMD64WithCet, xsave_header) -
                                     offsetof(MinidumpContextAMD64WithCet, context_ex);
  constexpr uint32_t kXStateLength =
      sizeof(MinidumpXSaveAreaHeader) + sizeof(MinidumpAMD64XSaveFormatCetU);
  // Negative because the CONTEXT starts 1232 bytes before CONTEXT_EX. All and Legacy start at the
  // same place and differ only in length.
  record_.context_ex.All.Offset = -kContextSize;
  record_.context_ex.All.Length = sizeof(MinidumpContextAMD64WithCet);
  record_.context_ex.Legacy.Offset = -kContextSize;
  record_.context_ex.Legacy.Length = sizeof(MinidumpContextAMD64);
  record_.context_ex.XState.Offset = static_cast<int32_t>(kXStateOffset);
  record_.context_ex.XState.Length = kXStateLength;

  constexpr uint64_t kCetUMask = uint64_t{1} << kMinidumpXStateFeatureCetU;
  record_.xsave_header.Mask = kCetUMask;
  // In the compacted format the top bit marks the compaction, and the other bits name the
  // components present. With CET user state as bit 11 the value is 0x8000000000000800.
  record_.xsave_header.CompactionMask = kMinidumpXStateCompactionEnabled | kCetUMask;
  record_.cet_u.cetmsr = cetmsr;
  record_.cet_u.ssp = ssp;
}

size_t MinidumpContextAMD64Writer::Alignment() {
  // The platform requires CONTEXT to be 16-byte aligned in memory; debuggers that map
  // the record directly rely on the same in the file.
  return 16;
}

size_t MinidumpContextAMD64Writer::ContextSize() const {
  return has_cet_u_ ? sizeof(MinidumpContextAMD64WithCet) : sizeof(MinidumpContextAMD64);
}

bool MinidumpContextAMD64Writer::WriteObject(FileWriterInterface* file) {
  // The CONTEXT is the first part of record_, so writing only the first ContextSize() bytes gives
  // a complete plain record when there is no CET state.
  return file->Write(&record_, ContextSize());
}

}  // namespace faultbay
