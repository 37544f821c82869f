// Bounded waits on the server end of a named-pipe instance: overlapped I/O cancelled
// with CancelIoEx, or, for an instance opened for synchronous I/O, blocking calls
// cancelled from a thread-pool wait with CancelSynchronousIo.
#include "faultbay/util/win/pipe_server_instance_win.h"

#include <atomic>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "base/logging.h"
#include "base/win/scoped_srw_lock_win.h"
#include "base/win/scoped_wait_registration_win.h"

namespace faultbay {

namespace {

// ntdll's file-mode query, the only way to ask a handle whether it was opened for
// overlapped I/O. Declared here under our own names.
struct IoStatusBlock {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
static_assert(sizeof(IoStatusBlock) == 16);
using NtQueryInformationFileFunction = LONG(NTAPI*)(HANDLE file, IoStatusBlock* io_status,
                                                    void* information, ULONG length,
                                                    ULONG information_class);
constexpr ULONG kFileModeInformation = 16;
// A file object opened without FILE_FLAG_OVERLAPPED carries one of these.
constexpr ULONG kFileSynchronousIoAlert = 0x10;
constexpr ULONG kFileSynchronousIoNonalert = 0x20;

NtQueryInformationFileFunction GetNtQueryInformationFile() {
  static const NtQueryInformationFileFunction function = [] {
    DWORD last_error = GetLastError();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto f = ntdll ? reinterpret_cast<NtQueryInformationFileFunction>(reinterpret_cast<void*>(
                         GetProcAddress(ntdll, "NtQueryInformationFile")))
                   : nullptr;
    SetLastError(last_error);
    return f;
  }();
  return function;
}

// A blocking call that may need cancelling from a thread-pool wait. The call is
// "armed" from just before the wait is registered until the call has ended; in between
// the calling thread does no other I/O, so a cancellation can never hit any of it. A cancellation
// that lands just before the thread enters the call is lost, so the wait's callback
// repeats it until the thread has left the call.
struct SynchronousCall {
  base::win::SrwLock lock;
  bool armed ABSL_GUARDED_BY(lock) = false;
  HANDLE thread = nullptr;  // the calling thread, with THREAD_TERMINATE
  std::atomic<bool> cancelled{false};
};

// How often the callback repeats the cancellation while the call has not ended.
constexpr DWORD kCancelRetryMs = 10;

std::atomic<PipeServerInstance::SynchronousCallHook> g_synchronous_call_hook{nullptr};

void CALLBACK CancelSynchronousCall(void* context, BOOLEAN) {
  auto* call = static_cast<SynchronousCall*>(context);
  call->cancelled = true;
  for (;;) {
    bool armed;
    {
      base::win::ScopedSrwLock hold(&call->lock);
      armed = call->armed;
      // ERROR_NOT_FOUND: the thread has not entered the call yet, or already left it.
      if (armed) (void)CancelSynchronousIo(call->thread);
    }
    if (!armed) return;
    Sleep(kCancelRetryMs);
  }
}

}  // namespace

PipeServerInstance::PipeServerInstance(base::win::ScopedHandle pipe, HANDLE stop_event)
    : pipe_(std::move(pipe)), stop_event_(stop_event), overlapped_(true) {
  std::optional<bool> overlapped = IsOverlappedHandle(pipe_.get());
  // When the mode cannot be read, overlapped calls are the safe choice: on a
  // synchronous handle they still work, only without the bound. Synchronous calls on
  // an overlapped handle would report completions that have not happened.
  overlapped_ = overlapped.value_or(true);
  if (!overlapped_) VLOG(1) << "pipe instance opened for synchronous I/O";
  io_event_.Set(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  CHECK(io_event_.is_valid()) << "CreateEvent: " << logging::ErrorCodeText(GetLastError());
}

PipeServerInstance::~PipeServerInstance() = default;

std::optional<bool> PipeServerInstance::IsOverlappedHandle(HANDLE file) {
  NtQueryInformationFileFunction query = GetNtQueryInformationFile();
  if (!query) {
    LOG(ERROR) << "NtQueryInformationFile unavailable";
    return std::nullopt;
  }
  IoStatusBlock io_status = {};
  ULONG mode = 0;
  LONG status = query(file, &io_status, &mode, sizeof(mode), kFileModeInformation);
  if (status < 0) {
    LOG(ERROR) << "NtQueryInformationFile: status 0x" << std::hex
               << static_cast<uint32_t>(status);
    return std::nullopt;
  }
  return (mode & (kFileSynchronousIoAlert | kFileSynchronousIoNonalert)) == 0;
}

const char* PipeServerInstance::OperationName(Operation operation) {
  switch (operation) {
    case Operation::kConnect:
      return "ConnectNamedPipe";
    case Operation::kRead:
      return "ReadFile";
    case Operation::kWrite:
      return "WriteFile";
    case Operation::kFlush:
      return "FlushFileBuffers";
  }
  return "?";
}

void PipeServerInstance::SetSynchronousCallHookForTesting(SynchronousCallHook hook) {
  g_synchronous_call_hook.store(hook);
}

bool PipeServerInstance::StopRequested() const {
  return WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0;
}

PipeServerInstance::Result PipeServerInstance::Connect() {
  return overlapped_ ? RunOverlapped(Operation::kConnect, nullptr, 0, nullptr, INFINITE)
                     : RunSynchronous(Operation::kConnect, nullptr, 0, nullptr, INFINITE);
}

PipeServerInstance::Result PipeServerInstance::Read(void* buffer, DWORD size,
                                                    DWORD* bytes_read, DWORD timeout_ms) {
  *bytes_read = 0;
  return overlapped_ ? RunOverlapped(Operation::kRead, buffer, size, bytes_read, timeout_ms)
                     : RunSynchronous(Operation::kRead, buffer, size, bytes_read, timeout_ms);
}

PipeServerInstance::Result PipeServerInstance::Write(const void* buffer, DWORD size,
                                                     DWORD timeout_ms) {
  DWORD written = 0;
  void* data = const_cast<void*>(buffer);  // only read: the operations share one signature
  Result result = overlapped_
                      ? RunOverlapped(Operation::kWrite, data, size, &written, timeout_ms)
                      : RunSynchronous(Operation::kWrite, data, size, &written, timeout_ms);
  if (result == Result::kOk && written != size) {
    LOG(ERROR) << "WriteFile: expected " << size << ", observed " << written;
    return Result::kFailed;
  }
  return result;
}

PipeServerInstance::Result PipeServerInstance::Flush(DWORD timeout_ms) {
  // There is no overlapped flush: the call waits inside the system until the client
  // has read the pipe empty, on an overlapped instance too.
  return RunSynchronous(Operation::kFlush, nullptr, 0, nullptr, timeout_ms);
}

void PipeServerInstance::Disconnect() {
  // Fails harmlessly when nobody is connected.
  DisconnectNamedPipe(pipe_.get());
}

PipeServerInstance::Result PipeServerInstance::RunOverlapped(Operation operation,
                                                             void* buffer, DWORD size,
                                                             DWORD* transferred,
                                                             DWORD timeout_ms) {
  if (StopRequested()) return Result::kStopped;
  OVERLAPPED overlapped = {};
  overlapped.hEvent = io_event_.get();
  ResetEvent(io_event_.get());
  BOOL ok = FALSE;
  switch (operation) {
    case Operation::kConnect:
      ok = ConnectNamedPipe(pipe_.get(), &overlapped);
      break;
    case Operation::kRead:
      ok = ReadFile(pipe_.get(), buffer, size, nullptr, &overlapped);
      break;
    case Operation::kWrite:
      ok = WriteFile(pipe_.get(), buffer, size, nullptr, &overlapped);
      break;
    case Operation::kFlush:  // no overlapped form; Flush never comes here
      ok = FlushFileBuffers(pipe_.get());
      break;
  }
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  // The client connected between the instance's creation (or last disconnect) and
  // this call.
  if (operation == Operation::kConnect && error == ERROR_PIPE_CONNECTED) return Result::kOk;

  // Anything but a pending or completed operation failed at once, and nothing is
  // left in flight. ERROR_MORE_DATA is a completed read of a longer message.
  if (!ok && error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
    LOG_CODE(ERROR, error) << OperationName(operation);
    return Result::kFailed;
  }

  std::optional<Result> cancelled_for;
  if (error == ERROR_IO_PENDING) {
    HANDLE handles[2] = {io_event_.get(), stop_event_};
    // The I/O event comes first: an operation that completed together with a stop
    // counts as completed.
    DWORD wait = WaitForMultipleObjects(2, handles, FALSE, timeout_ms);
    if (wait != WAIT_OBJECT_0) {
      if (wait == WAIT_OBJECT_0 + 1) {
        cancelled_for = Result::kStopped;
      } else if (wait == WAIT_TIMEOUT) {
        cancelled_for = Result::kTimedOut;
      } else {
        PLOG(ERROR) << "WaitForMultipleObjects";
        cancelled_for = Result::kFailed;
      }
      // ERROR_NOT_FOUND: it completed meanwhile.
      if (!CancelIoEx(pipe_.get(), &overlapped) && GetLastError() != ERROR_NOT_FOUND) {
        PLOG(ERROR) << "CancelIoEx";
      }
    }
  }
  // Waits until the operation is really over, cancelled or not: the kernel writes into
  // `overlapped` and `buffer` until then.
  DWORD bytes = 0;
  ok = GetOverlappedResult(pipe_.get(), &overlapped, &bytes, TRUE);
  error = ok ? ERROR_SUCCESS : GetLastError();
  if (transferred) *transferred = bytes;
  if (ok) return Result::kOk;
  if (error == ERROR_OPERATION_ABORTED && cancelled_for) return *cancelled_for;
  LOG_CODE(ERROR, error) << OperationName(operation);
  return Result::kFailed;
}

PipeServerInstance::Result PipeServerInstance::RunSynchronous(Operation operation,
                                                              void* buffer, DWORD size,
                                                              DWORD* transferred,
                                                              DWORD timeout_ms) {
  if (StopRequested()) return Result::kStopped;
  SynchronousCall call;
  HANDLE thread = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
                       THREAD_TERMINATE, FALSE, 0)) {
    PLOG(ERROR) << "DuplicateHandle";
    return Result::kFailed;
  }
  base::win::ScopedHandle owned_thread(thread);
  call.thread = thread;

  // Armed before the wait exists: a callback that fires at once (a time-out of 0 or
  // 1 ms) must find the call armed and keep cancelling until the call has begun and
  // ended, or the call would block with nobody left to cancel it.
  {
    base::win::ScopedSrwLock hold(&call.lock);
    call.armed = true;
  }
  // Fires once, on the stop event or when the time-out passes.
  HANDLE raw_wait = nullptr;
  if (!RegisterWaitForSingleObject(&raw_wait, stop_event_, &CancelSynchronousCall, &call,
                                   timeout_ms, WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION)) {
    PLOG(ERROR) << "RegisterWaitForSingleObject";
    return Result::kFailed;
  }
  base::win::ScopedWaitRegistration wait(raw_wait);

  if (SynchronousCallHook hook = g_synchronous_call_hook.load()) hook();
  BOOL ok = FALSE;
  DWORD bytes = 0;
  switch (operation) {
    case Operation::kConnect:
      ok = ConnectNamedPipe(pipe_.get(), nullptr);
      break;
    case Operation::kRead:
      ok = ReadFile(pipe_.get(), buffer, size, &bytes, nullptr);
      break;
    case Operation::kWrite:
      ok = WriteFile(pipe_.get(), buffer, size, &bytes, nullptr);
      break;
    case Operation::kFlush:
      ok = FlushFileBuffers(pipe_.get());
      break;
  }
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  {
    base::win::ScopedSrwLock hold(&call.lock);
    call.armed = false;
  }
  // Waits for a running callback, which sees the call disarmed and returns.
  wait.reset();

  if (transferred) *transferred = bytes;
  if (ok) return Result::kOk;
  if (operation == Operation::kConnect && error == ERROR_PIPE_CONNECTED) return Result::kOk;
  if (error == ERROR_OPERATION_ABORTED && call.cancelled) {
    return StopRequested() ? Result::kStopped : Result::kTimedOut;
  }
  LOG_CODE(ERROR, error) << OperationName(operation);
  return Result::kFailed;
}

}  // namespace faultbay
