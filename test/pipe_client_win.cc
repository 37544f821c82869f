// Named-pipe clients for tests (see pipe_client_win.h).
#include "test/pipe_client_win.h"

#include <algorithm>

#include "base/win/windows_include.h"

namespace kestrel_test {

// Connects to named pipes and waits for their servers, both by retrying against a deadline on the
// 64-bit tick count. Connecting tries to open the pipe at least once, even with a zero time-out,
// and hands the handle to the caller. Waiting opens nothing itself.
base::win::ScopedHandle ConnectToPipe(const std::wstring& pipe_name, uint32_t flags,
                                      uint32_t timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    base::win::ScopedHandle pipe(CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                             nullptr, OPEN_EXISTING, flags, nullptr));
    if (pipe.is_valid()) {
      // A client handle starts in byte read mode, whatever the pipe's type.
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
        return base::win::ScopedHandle();
      }
      return pipe;
    }
    const DWORD error = GetLastError();
    const ULONGLONG now = GetTickCount64();
    if ((error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) || now >= deadline) {
      SetLastError(error);
      return base::win::ScopedHandle();
    }
    // The deadline test above guarantees at least 1 here; 0 would select the server's default
    // time-out. With 30 ms left, a busy pipe is waited on for 30 ms.
    const DWORD wait_ms = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 100));
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(pipe_name.c_str(), wait_ms);
    } else {
      // No instance to wait on (WaitNamedPipeW fails at once): poll.
      Sleep(std::min<DWORD>(wait_ms, 5));
    }
  }
}

bool WaitForPipeServer(const std::wstring& pipe_name, uint32_t timeout_ms,
                       const std::function<bool()>& serving,
                       const std::function<bool()>& gone) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    // Tested first, so a dead server ends the wait before another 50 ms is spent.
    if (gone && gone()) return false;
    // An explicit wait: 0 would mean the server's default time-out.
    if (WaitNamedPipeW(pipe_name.c_str(), 50) && (!serving || serving())) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(10);
  }
}

}  // namespace kestrel_test
