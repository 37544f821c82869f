// TargetState: the lifecycle of this process as a sandbox target, one record for the
// whole process. Interceptors read it on whatever thread made a system call, possibly
// before the runtime library is initialised, so it is constant-initialised and read
// and written with lock-free atomics only.
//
// States: 0 not initialised, 1 initialised (forwarding to the broker may start),
// 2 reverting (the integrity label is set, the impersonation token is about to be
// dropped), 3 token lowered. The CSRSS-connected flag starts true and becomes false
// once the handle closer has destroyed the CSRSS heap.
//
//   RaiseTargetState(1);
//   if (CurrentTargetState().state <= 1) ...
#ifndef SANDBOX_WIN_SRC_TARGET_TARGET_STATE_H_
#define SANDBOX_WIN_SRC_TARGET_TARGET_STATE_H_

namespace sandbox {

struct TargetState {
  int state = 0;
  bool csrss_connected = true;
};

// A snapshot of the process's record.
TargetState CurrentTargetState();
// Only the state value; what the interceptors read.
int TargetStateValue();
// Raises the state to at least `state` (0..3; it never goes down).
void RaiseTargetState(int state);
void SetCsrssConnected(bool connected);
// Back to {0, true}. Test-only: the state never goes down in a target.
void ResetTargetStateForTesting();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_TARGET_STATE_H_
