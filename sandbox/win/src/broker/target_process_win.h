// TargetProcess: the broker's own hold on one created target, from the moment the
// policy is applied to it until the target's tracker goes away. It keeps a duplicate
// of the process handle (the spawn's caller gets the original) and the process id.
//
// Destroying it ends the process if it still runs: it waits up to 50 ms for the
// process to end by itself and then terminates it with exit code 1. A target whose
// set-up failed is discarded that way; a tracked target normally has already ended
// (its job ran empty) when its TargetProcess goes.
//
//   std::unique_ptr<TargetProcess> target = TargetProcess::Create(info.hProcess,
//                                                                  info.dwProcessId);
//   if (!target) ...
#ifndef SANDBOX_WIN_SRC_BROKER_TARGET_PROCESS_WIN_H_
#define SANDBOX_WIN_SRC_BROKER_TARGET_PROCESS_WIN_H_

#include <stdint.h>

#include <memory>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

namespace sandbox {

class TargetProcess {
 public:
  // How long the destructor lets a still running process end by itself.
  static constexpr DWORD kExitWaitMs = 50;
  static constexpr UINT kTerminationExitCode = 1;

  // Duplicates `process` (same access) for the broker; null (logged, last error kept)
  // when the handle cannot be duplicated.
  [[nodiscard]] static std::unique_ptr<TargetProcess> Create(HANDLE process,
                                                             uint32_t process_id);
  ~TargetProcess();
  TargetProcess(const TargetProcess&) = delete;
  TargetProcess& operator=(const TargetProcess&) = delete;

  HANDLE process() const { return process_.get(); }
  uint32_t process_id() const { return process_id_; }

 private:
  TargetProcess(base::win::ScopedHandle process, uint32_t process_id);

  base::win::ScopedHandle process_;
  uint32_t process_id_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_TARGET_PROCESS_WIN_H_
