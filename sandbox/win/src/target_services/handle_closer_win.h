// HandleCloser: closes the handles a target inherited from its start-up that its
// policy names (HandleCloseFlags): the shell's global-counters sections, the
// "\Device\DeviceApi" and "\Device\KsecDD" files, and ALPC ports. It runs once, in
// LowerRights, after the target dropped its initial token.
//
//   HandleCloser closer(g_handle_close_flags);
//   if (!closer.Run()) ... end the target ...
//
// With Application Verifier loaded ("verifier.dll") nothing is closed: the verifier
// keeps its own records of the process's handles and stops the process when one of
// them goes away behind its back.
//
// A File handle's name is asked on a thread of its own and waited for at most
// kFileNameQueryTimeoutMs: the name query of a file opened for synchronous I/O (a pipe
// with a read pending, such as a crash client's) can block until the I/O ends. A file
// whose name does not come in time is left alone, with a log line.
//
// The slot of a closed "File" handle is filled again with a duplicate of a private
// event, so that code still holding the old value reaches a harmless object instead of
// whatever the process opens next. Before the first ALPC port is closed the CSRSS
// heap is destroyed (its memory would belong to nobody once the port is gone), and
// the target state records that CSRSS is disconnected.
#ifndef SANDBOX_WIN_SRC_TARGET_SERVICES_HANDLE_CLOSER_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_SERVICES_HANDLE_CLOSER_WIN_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/win/windows_include.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {

// What the closer asks the system about the process's handles.
struct HandleCloserQueries {
  // The process's handle values (NtQueryInformationProcess, ProcessHandleTable, with
  // room for the handle count + 1000); false, with the Windows error set from the
  // system's status, when they cannot be read.
  bool (*list_handles)(std::vector<HANDLE>* handles);
  // The object name of a handle (NtQueryObject); nullopt when the query fails.
  std::optional<std::wstring> (*object_name)(HANDLE handle);
};

class HandleCloser {
 public:
  // REQUIRES: flags.enabled (fatal otherwise).
  explicit HandleCloser(const HandleCloseFlags& flags);
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

  // Closes every handle of this process that a set flag names. False (logged, with
  // the Windows error set from the system's status) only when the handle list cannot
  // be read; a handle that cannot be queried or closed is logged and skipped, and ALPC
  // ports stay open when the CSRSS heap cannot be found and destroyed.
  [[nodiscard]] bool Run();

  // The longest wait for the name of one File handle.
  static constexpr DWORD kFileNameQueryTimeoutMs = 500;

  // What the last Run did.
  int closed_count() const { return closed_; }
  int filled_count() const { return filled_; }

  // The type name ("File", "Section", "ALPC Port", ...) and the object name of a handle
  // of this process (NtQueryObject); nullopt when the query fails. Also used by tests.
  static std::optional<std::wstring> TypeName(HANDLE handle);
  static std::optional<std::wstring> ObjectName(HANDLE handle);

  // The real queries.
  static const HandleCloserQueries& RealQueries();
  // Test-only: the queries Run makes from now on (null: the real ones); the table must
  // outlive its use.
  static void SetQueriesForTesting(const HandleCloserQueries* queries);

 private:
  // Which rule, if any, closes `handle` of type `type`.
  bool ShouldClose(HANDLE handle, const std::wstring& type);
  // Once per process: loads the locale data, then finds and destroys the CSRSS heap.
  bool PrepareAlpcClose();
  void Close(HANDLE handle, bool fill_slot);

  const HandleCloseFlags flags_;
  int closed_ = 0;
  int filled_ = 0;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_SERVICES_HANDLE_CLOSER_WIN_H_
