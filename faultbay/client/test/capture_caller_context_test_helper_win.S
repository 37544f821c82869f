// Test helper for CaptureCallerContext: loads chosen values into every general
// register, the flags, MXCSR and xmm0, calls FaultbayCaptureCallerContext, and
// records the registers as they are after the call, so that the test can check both
// what was captured and that nothing changed.
//
// void FaultbayTestCallCaptureWithKnownRegisters(CONTEXT* context, uint64_t* values)
//   values[0..15]  in   rax rcx rdx rbx rsp rbp rsi rdi r8..r15 (rcx and rsp ignored:
//                       rcx is the context, rsp is what it is)
//   values[16]     in   flags to load (DF must be clear)
//   values[17]     out  rsp at the call
//   values[18]     out  the return address of the call
//   values[19..34] out  the sixteen registers after the call, in the order above
//   values[35]     out  flags after the call
//   values[36]     in   MXCSR to load
//   values[37]     out  MXCSR after the call
//   values[38..39] in   xmm0, low and high halves

  .text
  .globl FaultbayTestCallCaptureWithKnownRegisters
  .def FaultbayTestCallCaptureWithKnownRegisters; .scl 2; .type 32; .endef
  .p2align 4
FaultbayTestCallCaptureWithKnownRegisters:
  .seh_proc FaultbayTestCallCaptureWithKnownRegisters
  pushq %rbx
  .seh_pushreg %rbx
  pushq %rbp
  .seh_pushreg %rbp
  pushq %rsi
  .seh_pushreg %rsi
  pushq %rdi
  .seh_pushreg %rdi
  pushq %r12
  .seh_pushreg %r12
  pushq %r13
  .seh_pushreg %r13
  pushq %r14
  .seh_pushreg %r14
  pushq %r15
  .seh_pushreg %r15
  // values pointer at 48(%rsp), the caller's MXCSR at 32(%rsp), shadow space below.
  pushq %rdx
  subq $48, %rsp
  .seh_stackalloc 56
  .seh_endprologue

  stmxcsr 32(%rsp)
  ldmxcsr 36*8(%rdx)
  movdqu 38*8(%rdx), %xmm0
  movq %rsp, 17*8(%rdx)
  leaq 1f(%rip), %rax
  movq %rax, 18*8(%rdx)
  pushq 16*8(%rdx)
  popfq

  movq %rdx, %r11
  movq 0*8(%r11), %rax
  movq 2*8(%r11), %rdx
  movq 3*8(%r11), %rbx
  movq 5*8(%r11), %rbp
  movq 6*8(%r11), %rsi
  movq 7*8(%r11), %rdi
  movq 8*8(%r11), %r8
  movq 9*8(%r11), %r9
  movq 10*8(%r11), %r10
  movq 12*8(%r11), %r12
  movq 13*8(%r11), %r13
  movq 14*8(%r11), %r14
  movq 15*8(%r11), %r15
  movq 11*8(%r11), %r11
  call FaultbayCaptureCallerContext
1:
  // Flags first, then a scratch register; the values pointer is then at 64(%rsp).
  pushfq
  pushq %r11
  movq 64(%rsp), %r11
  movq %rax, 19*8(%r11)
  movq %rcx, 20*8(%r11)
  movq %rdx, 21*8(%r11)
  movq %rbx, 22*8(%r11)
  leaq 16(%rsp), %rax
  movq %rax, 23*8(%r11)
  movq %rbp, 24*8(%r11)
  movq %rsi, 25*8(%r11)
  movq %rdi, 26*8(%r11)
  movq %r8, 27*8(%r11)
  movq %r9, 28*8(%r11)
  movq %r10, 29*8(%r11)
  movq (%rsp), %rax
  movq %rax, 30*8(%r11)
  movq %r12, 31*8(%r11)
  movq %r13, 32*8(%r11)
  movq %r14, 33*8(%r11)
  movq %r15, 34*8(%r11)
  movq 8(%rsp), %rax
  movq %rax, 35*8(%r11)
  stmxcsr 37*8(%r11)
  addq $16, %rsp

  ldmxcsr 32(%rsp)
  addq $48, %rsp
  popq %rdx
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rdi
  popq %rsi
  popq %rbp
  popq %rbx
  ret
  .seh_endproc
