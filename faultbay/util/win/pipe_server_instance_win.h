// PipeServerInstance: the server end of one named-pipe instance, driven by one
// thread, where no wait on the client is unbounded. Waiting for a client to connect
// ends only when one connects or the stop event is set; reading the client's request
// and writing the answer also end when a time-out passes. A client that connects and
// then sends nothing, or stops reading, therefore holds the instance for at most one
// time-out, and never keeps the owner from shutting down.
//
//   PipeServerInstance instance(std::move(pipe), stop_event);
//   if (instance.Connect() == PipeServerInstance::Result::kOk) {
//     DWORD read = 0;
//     if (instance.Read(&request, sizeof(request), &read, timeout_ms) == Result::kOk) ...
//   }
//   instance.Disconnect();
//
// Instances opened with FILE_FLAG_OVERLAPPED are served with overlapped I/O that is
// cancelled (CancelIoEx) on a time-out or stop. An instance opened for synchronous I/O
// (a handler may be handed one by a launcher that created it so) cannot be waited on
// that way; its blocking calls are cancelled from a thread-pool wait with
// CancelSynchronousIo instead.
//
// Thread-safety: every operation must be called on one thread at a time; the stop
// event may be set from any thread.
#ifndef FAULTBAY_UTIL_WIN_PIPE_SERVER_INSTANCE_WIN_H_
#define FAULTBAY_UTIL_WIN_PIPE_SERVER_INSTANCE_WIN_H_

#include <optional>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

namespace faultbay {

class PipeServerInstance {
 public:
  enum class [[nodiscard]] Result {
    kOk,        // the operation completed
    kTimedOut,  // the client did not act within the time-out; the operation was cancelled
    kStopped,   // the stop event was set; the operation was cancelled or not started
    kFailed,    // the system call failed (logged), e.g. the client went away
  };

  // Takes ownership of the server end `pipe`. `stop_event` is a manual-reset event,
  // not owned, that must outlive this object; once set, every pending and later
  // operation returns kStopped.
  PipeServerInstance(base::win::ScopedHandle pipe, HANDLE stop_event);
  PipeServerInstance(const PipeServerInstance&) = delete;
  PipeServerInstance& operator=(const PipeServerInstance&) = delete;
  ~PipeServerInstance();

  // Waits for a client to connect (ConnectNamedPipe), with no time-out. A client that
  // connected before the call counts as connected. kFailed when the client already
  // went away again (Disconnect before the next Connect).
  [[nodiscard]] Result Connect();

  // Reads one message of at most `size` bytes into `buffer`, waiting at most
  // `timeout_ms` for it. On kOk, `*bytes_read` holds its length; a message longer than
  // `size` is kFailed (ERROR_MORE_DATA), with `*bytes_read` the part that was read.
  [[nodiscard]] Result Read(void* buffer, DWORD size, DWORD* bytes_read, DWORD timeout_ms);

  // Writes `size` bytes as one message, waiting at most `timeout_ms` for the client to
  // make room. kOk only when all of them were written.
  [[nodiscard]] Result Write(const void* buffer, DWORD size, DWORD timeout_ms);

  // Waits at most `timeout_ms` until the client has read everything written to it
  // (FlushFileBuffers), so that a Disconnect after it drops nothing the client was
  // about to read. A flush blocks while the client leaves data unread, whatever mode
  // the instance was opened in, so it always runs as a blocking call that is
  // cancelled (CancelSynchronousIo) when the time-out passes or the stop event is set:
  // a client that never reads costs the instance one time-out, never more. kFailed
  // (logged) when the client has already gone.
  [[nodiscard]] Result Flush(DWORD timeout_ms);

  // Ends the current connection (DisconnectNamedPipe), dropping unread data, so that
  // the instance can serve the next client.
  void Disconnect();

  HANDLE pipe() const { return pipe_.get(); }
  // False when the instance was opened for synchronous I/O.
  bool overlapped() const { return overlapped_; }

  // Whether `file` was opened for overlapped I/O; nullopt (logged) when the system
  // cannot tell.
  [[nodiscard]] static std::optional<bool> IsOverlappedHandle(HANDLE file);

  // Test seam: `hook` (null removes it) runs on a synchronous instance's thread after
  // its call has been made cancellable and just before the call starts, so that a
  // test can make the cancellation arrive before the call.
  using SynchronousCallHook = void (*)();
  static void SetSynchronousCallHookForTesting(SynchronousCallHook hook);

 private:
  enum class Operation { kConnect, kRead, kWrite, kFlush };

  [[nodiscard]] Result RunOverlapped(Operation operation, void* buffer, DWORD size,
                                     DWORD* transferred, DWORD timeout_ms);
  [[nodiscard]] Result RunSynchronous(Operation operation, void* buffer, DWORD size,
                                      DWORD* transferred, DWORD timeout_ms);
  bool StopRequested() const;
  static const char* OperationName(Operation operation);

  base::win::ScopedHandle pipe_;
  HANDLE stop_event_;  // not owned
  bool overlapped_;
  // Manual-reset event of the pending overlapped operation.
  base::win::ScopedHandle io_event_;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_WIN_PIPE_SERVER_INSTANCE_WIN_H_
