// CaptureCallerContext: fills a CONTEXT with the registers of its caller, as they
// were at the call. Written in assembly (capture_caller_context_win.S) because no
// compiled code can promise to leave the caller's registers and flags untouched.
//
//   CONTEXT context;
//   faultbay::CaptureCallerContext(&context);
//
// Stored: all sixteen general registers (Rcx holds &context, the argument), EFlags,
// MXCSR, the six segment registers, Rsp as the caller's stack pointer after the
// return, Rbp, Rip as the return address, and the FXSAVE floating-point area.
// ContextFlags = CONTEXT_AMD64 | CONTROL | INTEGER | SEGMENTS | FLOATING_POINT
// (0x10000F). P1Home..P6Home and the debug registers are zero. No register or flag of
// the caller changes. `context` must be 16-byte aligned (as CONTEXT's type requires).
#ifndef FAULTBAY_CLIENT_CAPTURE_CALLER_CONTEXT_WIN_H_
#define FAULTBAY_CLIENT_CAPTURE_CALLER_CONTEXT_WIN_H_

#include "base/win/windows_include.h"

namespace faultbay {

// Declared straight onto the assembly symbol: a C++ wrapper would itself be the
// caller whose registers get captured.
void CaptureCallerContext(CONTEXT* context) __asm__("FaultbayCaptureCallerContext");

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_CAPTURE_CALLER_CONTEXT_WIN_H_
