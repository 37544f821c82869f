// Register records of the system to the snapshot's CPU contexts.
#include "faultbay/snapshot/win/cpu_context_win.h"

#include <string.h>

#include "base/logging.h"
#include "faultbay/util/win/nt_internals_win.h"

namespace faultbay {
namespace {

// Turns the system's register records into the snapshot's own structs, guided by ContextFlags.
// InitializeX64Context and InitializeX86Context zero the whole output and then copy the groups
// that Has finds in the flags. InitializeX64XStateCet only adds to an output that is already
// filled, so it has to run after InitializeX64Context, which would wipe what it stored.
constexpr DWORD kAmd64 = 0x00100000;
constexpr DWORD kAmd64Control = kAmd64 | 0x1;
constexpr DWORD kAmd64Integer = kAmd64 | 0x2;
constexpr DWORD kAmd64Segments = kAmd64 | 0x4;
constexpr DWORD kAmd64FloatingPoint = kAmd64 | 0x8;
constexpr DWORD kAmd64DebugRegisters = kAmd64 | 0x10;
constexpr DWORD kAmd64XState = kAmd64 | 0x40;

constexpr DWORD kI386 = 0x00010000;
constexpr DWORD kI386Control = kI386 | 0x1;
constexpr DWORD kI386Integer = kI386 | 0x2;
constexpr DWORD kI386Segments = kI386 | 0x4;
constexpr DWORD kI386FloatingPoint = kI386 | 0x8;
constexpr DWORD kI386DebugRegisters = kI386 | 0x10;
constexpr DWORD kI386ExtendedRegisters = kI386 | 0x20;

// Every group constant also carries its architecture bit, so the whole mask must match. Flags
// 0x00100002 tested for kAmd64Control (0x00100001) give 0x00100000: nonzero, but not the group, so
// the answer is false.
bool Has(DWORD flags, DWORD group) { return (flags & group) == group; }

}  // namespace

void InitializeX64Context(const CONTEXT& context, CPUContextX86_64* out) {
  // Clearing comes before the architecture check, so even a rejected record leaves defined zeros
  // in the output. It also discards anything the caller had stored there.
  memset(out, 0, sizeof(*out));
  if (!(context.ContextFlags & kAmd64)) {
    LOG(ERROR) << "non-x64 context";
    return;
  }
  const DWORD flags = context.ContextFlags;
  if (Has(flags, kAmd64Control)) {
    out->cs = context.SegCs;
    out->ss = context.SegSs;
    out->rflags = context.EFlags;
    out->rsp = context.Rsp;
    out->rip = context.Rip;
  }
  // RBP travels with the integer group here, whereas the x86 record keeps EBP in its control
  // group. A record with only control registers therefore yields RSP and RIP but a zero RBP.
  if (Has(flags, kAmd64Integer)) {
    out->rax = context.Rax;
    out->rbx = context.Rbx;
    out->rcx = context.Rcx;
    out->rdx = context.Rdx;
    out->rdi = context.Rdi;
    out->rsi = context.Rsi;
    out->rbp = context.Rbp;
    out->r8 = context.R8;
    out->r9 = context.R9;
    out->r10 = context.R10;
    out->r11 = context.R11;
    out->r12 = context.R12;
    out->r13 = context.R13;
    out->r14 = context.R14;
    out->r15 = context.R15;
  }
  if (Has(flags, kAmd64Segments)) {
    out->ds = context.SegDs;
    out->es = context.SegEs;
    out->fs = context.SegFs;
    out->gs = context.SegGs;
  }
  if (Has(flags, kAmd64FloatingPoint)) {
    // The area is copied as raw bytes, so both layouts must have the same size; a mismatch stops
    // the build.
    static_assert(sizeof(out->fxsave) == sizeof(context.FltSave));
    memcpy(&out->fxsave, &context.FltSave, sizeof(out->fxsave));
  }
  if (Has(flags, kAmd64DebugRegisters)) {
    out->dr0 = context.Dr0;
    out->dr1 = context.Dr1;
    out->dr2 = context.Dr2;
    out->dr3 = context.Dr3;
    // DR4 and DR5 are obsolete aliases of DR6 and DR7.
    out->dr4 = context.Dr6;
    out->dr5 = context.Dr7;
    out->dr6 = context.Dr6;
    out->dr7 = context.Dr7;
  }
}

void InitializeX86Context(const WOW64_CONTEXT& context, CPUContextX86* out) {
  memset(out, 0, sizeof(*out));
  if (!(context.ContextFlags & kI386)) {
    LOG(ERROR) << "non-x86 context";
    return;
  }
  const DWORD flags = context.ContextFlags;
  if (Has(flags, kI386Control)) {
    out->ebp = context.Ebp;
    out->eip = context.Eip;
    // WOW64_CONTEXT stores selectors in 32-bit fields, while the output keeps the 16 bits that a
    // selector has.
    out->cs = static_cast<uint16_t>(context.SegCs);
    out->eflags = context.EFlags;
    out->esp = context.Esp;
    out->ss = static_cast<uint16_t>(context.SegSs);
  }
  if (Has(flags, kI386Integer)) {
    out->eax = context.Eax;
    out->ebx = context.Ebx;
    out->ecx = context.Ecx;
    out->edx = context.Edx;
    out->edi = context.Edi;
    out->esi = context.Esi;
  }
  if (Has(flags, kI386Segments)) {
    out->gs = static_cast<uint16_t>(context.SegGs);
    out->fs = static_cast<uint16_t>(context.SegFs);
    out->es = static_cast<uint16_t>(context.SegEs);
    out->ds = static_cast<uint16_t>(context.SegDs);
  }
  // The extended area is already in FXSAVE form and includes the XMM registers, so it wins when
  // both floating-point groups are present. The legacy area has only x87 state and is used as the
  // fallback.
  if (Has(flags, kI386ExtendedRegisters)) {
    static_assert(sizeof(out->fxsave) == sizeof(context.ExtendedRegisters));
    memcpy(&out->fxsave, context.ExtendedRegisters, sizeof(out->fxsave));
  } else if (Has(flags, kI386FloatingPoint)) {
    CPUContextX86Fsave fsave;
    // The system's legacy area may be longer than the FSAVE image, so only its leading part is
    // copied. The assertion keeps that copy from reading past the area.
    static_assert(sizeof(fsave) <= sizeof(context.FloatSave));
    memcpy(&fsave, &context.FloatSave, sizeof(fsave));
    CPUContext::FsaveToFxsave(fsave, &out->fxsave);
  }
  if (Has(flags, kI386DebugRegisters)) {
    out->dr0 = context.Dr0;
    out->dr1 = context.Dr1;
    out->dr2 = context.Dr2;
    out->dr3 = context.Dr3;
    out->dr4 = context.Dr6;
    out->dr5 = context.Dr7;
    out->dr6 = context.Dr6;
    out->dr7 = context.Dr7;
  }
}

bool InitializeX64XStateCet(const CONTEXT& context, size_t size, CPUContextX86_64* out) {
  if (!Has(context.ContextFlags, kAmd64XState)) return false;
  // The extended state follows the CONTEXT (a CONTEXT_EX header, then the XSAVE
  // area); a record that was not read with it is only the CONTEXT itself.
  if (size <= sizeof(CONTEXT)) return false;
  // The lookup function is obtained at run time and may be absent; the record then counts as
  // having no CET state.
  LocateXStateFeatureFunction locate = GetLocateXStateFeature();
  if (!locate) return false;
  DWORD length = 0;
  // The function takes a non-const CONTEXT, hence the cast. It returns a pointer into the record
  // and sets the length of the feature's data.
  auto* data = static_cast<const uint8_t*>(
      locate(const_cast<CONTEXT*>(&context), kXStateFeatureCetU, &length));
  if (!data || length == 0) return false;
  // The feature data must lie inside the record that was read.
  const auto* begin = reinterpret_cast<const uint8_t*>(&context);
  // Testing data < begin first keeps the difference from being negative when it is cast to size_t.
  // The size check above keeps size - 16 from wrapping. For a record of 1312 bytes the data may
  // start at offset 1296 at the latest, leaving exactly the 16 bytes copied below.
  if (data < begin || length < 16 || static_cast<size_t>(data - begin) > size - 16) return false;
  memcpy(&out->xstate.cet_u.cetmsr, data, 8);
  memcpy(&out->xstate.cet_u.ssp, data + 8, 8);
  // The bit is set only after both values are stored, and OR keeps the features already marked.
  out->xstate.enabled_features |= kXStateMaskCetU;
  return true;
}

}  // namespace faultbay
