// Conversion of the system's register records (CONTEXT of a 64-bit thread,
// WOW64_CONTEXT of a 32-bit one) into the snapshot's CPUContext forms.
//
// Each register group is copied only when its ContextFlags bit says the record holds
// it; the others stay zero.
#ifndef FAULTBAY_SNAPSHOT_WIN_CPU_CONTEXT_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_CPU_CONTEXT_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include "base/win/windows_include.h"
#include "faultbay/snapshot/cpu_context.h"

namespace faultbay {

// A record without CONTEXT_AMD64 logs "non-x64 context" and converts nothing.
void InitializeX64Context(const CONTEXT& context, CPUContextX86_64* out);
// A record without the i386 bit logs "non-x86 context" and converts nothing. Without
// the extended registers, the legacy floating-point area is converted to FXSAVE form.
void InitializeX86Context(const WOW64_CONTEXT& context, CPUContextX86* out);
// Reads the user-mode CET state (shadow stack) of a CONTEXT captured with
// CONTEXT_XSTATE, `size` bytes long in all, into out->xstate. False when the record
// carries none.
[[nodiscard]] bool InitializeX64XStateCet(const CONTEXT& context, size_t size,
                                          CPUContextX86_64* out);

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_WIN_CPU_CONTEXT_WIN_H_
