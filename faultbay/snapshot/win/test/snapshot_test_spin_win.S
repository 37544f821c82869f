# SnapshotTargetSpin: loads known values into the general registers and spins in a
# loop that never returns, so that a test can read the thread's registers from
# outside and compare them with what the target reported. Written in assembly because
# compiled code cannot promise which register holds what.
#
# Argument (rcx): 15 quadwords, loaded into rax, rbx, rcx, rdx, rdi, rbp, r8..r15 in
# that order, and a last one that is stored twice on the thread's stack. rsi is set
# to an address inside the thread's own stack.

  .text
  .globl SnapshotTargetSpin
  .globl SnapshotTargetSpinEnd
  .def SnapshotTargetSpin; .scl 2; .type 32; .endef
SnapshotTargetSpin:
  subq $264, %rsp
  movq 112(%rcx), %rax
  movq %rax, 64(%rsp)
  movq %rax, 128(%rsp)
  leaq 192(%rsp), %rsi
  movq 0(%rcx), %rax
  movq 8(%rcx), %rbx
  movq 24(%rcx), %rdx
  movq 32(%rcx), %rdi
  movq 40(%rcx), %rbp
  movq 48(%rcx), %r8
  movq 56(%rcx), %r9
  movq 64(%rcx), %r10
  movq 72(%rcx), %r11
  movq 80(%rcx), %r12
  movq 88(%rcx), %r13
  movq 96(%rcx), %r14
  movq 104(%rcx), %r15
  movq 16(%rcx), %rcx
SnapshotTargetSpinLoop:
  pause
  jmp SnapshotTargetSpinLoop
SnapshotTargetSpinEnd:
  nop
