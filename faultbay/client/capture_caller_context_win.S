// FaultbayCaptureCallerContext(CONTEXT* context): stores the caller's registers into
// *context (rcx), as they were at the call, and returns with every register and flag
// as it found them. See capture_caller_context_win.h.
//
// CONTEXT (AMD64) offsets used here:
//   0x00-0x2F P1Home..P6Home     0x30 ContextFlags   0x34 MxCsr
//   0x38 SegCs 0x3A SegDs 0x3C SegEs 0x3E SegFs 0x40 SegGs 0x42 SegSs
//   0x44 EFlags                  0x48-0x77 Dr0..Dr7
//   0x78 Rax 0x80 Rcx 0x88 Rdx 0x90 Rbx 0x98 Rsp 0xA0 Rbp 0xA8 Rsi 0xB0 Rdi
//   0xB8 R8 ... 0xF0 R15         0xF8 Rip
//   0x100 FltSave (512 bytes, FXSAVE format), then vector state up to 0x4D0

#define CONTEXT_FLAGS_CAPTURED 0x10000F  /* AMD64 | CONTROL | INTEGER | SEGMENTS | FLOATING_POINT */

  .text
  .globl FaultbayCaptureCallerContext
  .def FaultbayCaptureCallerContext; .scl 2; .type 32; .endef
  .p2align 4
FaultbayCaptureCallerContext:
  .seh_proc FaultbayCaptureCallerContext
  // The flags go first, before any instruction that changes them.
  pushfq
  .seh_stackalloc 8
  .seh_endprologue

  movq %rax, 0x78(%rcx)
  movq %rcx, 0x80(%rcx)
  movq %rdx, 0x88(%rcx)
  movq %rbx, 0x90(%rcx)
  movq %rbp, 0xA0(%rcx)
  movq %rsi, 0xA8(%rcx)
  movq %rdi, 0xB0(%rcx)
  movq %r8, 0xB8(%rcx)
  movq %r9, 0xC0(%rcx)
  movq %r10, 0xC8(%rcx)
  movq %r11, 0xD0(%rcx)
  movq %r12, 0xD8(%rcx)
  movq %r13, 0xE0(%rcx)
  movq %r14, 0xE8(%rcx)
  movq %r15, 0xF0(%rcx)

  // Stack on entry: [rsp] the saved flags, [rsp+8] the return address. The caller's
  // stack pointer after the return is just above that.
  movq (%rsp), %rax
  movl %eax, 0x44(%rcx)
  leaq 16(%rsp), %rax
  movq %rax, 0x98(%rcx)
  movq 8(%rsp), %rax
  movq %rax, 0xF8(%rcx)

  movw %cs, %ax
  movw %ax, 0x38(%rcx)
  movw %ds, %ax
  movw %ax, 0x3A(%rcx)
  movw %es, %ax
  movw %ax, 0x3C(%rcx)
  movw %fs, %ax
  movw %ax, 0x3E(%rcx)
  movw %gs, %ax
  movw %ax, 0x40(%rcx)
  movw %ss, %ax
  movw %ax, 0x42(%rcx)

  stmxcsr 0x34(%rcx)
  movl $CONTEXT_FLAGS_CAPTURED, 0x30(%rcx)

  // Home words and debug registers are zero.
  xorl %eax, %eax
  movq %rax, 0x00(%rcx)
  movq %rax, 0x08(%rcx)
  movq %rax, 0x10(%rcx)
  movq %rax, 0x18(%rcx)
  movq %rax, 0x20(%rcx)
  movq %rax, 0x28(%rcx)
  movq %rax, 0x48(%rcx)
  movq %rax, 0x50(%rcx)
  movq %rax, 0x58(%rcx)
  movq %rax, 0x60(%rcx)
  movq %rax, 0x68(%rcx)
  movq %rax, 0x70(%rcx)

  // The floating-point area and the vector state after it are zeroed, then FXSAVE
  // fills the floating-point area. Nothing above touched x87 or SSE state.
  leaq 0x100(%rcx), %rdx
  leaq 0x4D0(%rcx), %r8
1:
  movq %rax, (%rdx)
  addq $8, %rdx
  cmpq %r8, %rdx
  jb 1b
  fxsave 0x100(%rcx)

  // Put back what was used as scratch, then the flags.
  movq 0x78(%rcx), %rax
  movq 0x88(%rcx), %rdx
  movq 0xB8(%rcx), %r8
  popfq
  ret
  .seh_endproc
