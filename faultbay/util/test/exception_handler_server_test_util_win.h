// Test support for the exception handler server's tests: a server on its own thread,
// a delegate that records what reaches it, raw pipe exchanges, and the client child
// processes (registered in exception_handler_server_test_util_win.cc).
#ifndef FAULTBAY_UTIL_TEST_EXCEPTION_HANDLER_SERVER_TEST_UTIL_WIN_H_
#define FAULTBAY_UTIL_TEST_EXCEPTION_HANDLER_SERVER_TEST_UTIL_WIN_H_

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/util/secure_random_win.h"
#include "faultbay/util/win/exception_handler_server_win.h"
#include "faultbay/util/win/registration_protocol_win.h"
#include "test/child_process.h"
#include "test/pipe_client_win.h"

namespace faultbay {
namespace test {

using base::win::ScopedHandle;

// Exception codes that the client child puts in its records, so that the delegate
// can tell which record it was handed.
constexpr DWORD kDumpRecordCode = 0xE0000042;
constexpr DWORD kCrashRecordCode = 0xE0000043;
constexpr uint32_t kDelegateExitCode = 0xCAFE0001;

// Child exit codes.
enum ChildResult : int {
  kChildOk = 0,
  kChildRegisterFailed = 10,
  kChildBadHandles = 11,
  kChildDumpNotDone = 12,
  kChildCrashNotTerminated = 13,
  kChildBadArguments = 14,
};

// The client's 12-byte hand-over record as the protocol's users lay it out: the
// address of an EXCEPTION_POINTERS, then the thread id.
#pragma pack(push, 1)
struct ClientHandoff {
  uint64_t exception_pointers;
  uint32_t thread_id;
};
#pragma pack(pop)
static_assert(sizeof(ClientHandoff) == 12);

inline std::wstring UniquePipeName() {
  static std::atomic<int> counter{0};
  uint32_t random = 0;
  SecureRandomBytes(&random, sizeof(random));
  return L"\\\\.\\pipe\\faultbay_server_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(++counter) + L"_" + std::to_wstring(random);
}

// What the delegate saw in one call, read out of the client the way a capture would.
struct DelegateCall {
  DWORD process_id = 0;
  uint64_t handoff_address = 0;
  uint64_t critical_section_address = 0;
  bool handoff_read = false;
  uint32_t thread_id = 0;
  DWORD exception_code = 0;
};

class RecordingDelegate : public ExceptionHandlerServer::Delegate {
 public:
  explicit RecordingDelegate(uint32_t exit_code = kDelegateExitCode, DWORD delay_ms = 0)
      : exit_code_(exit_code), delay_ms_(delay_ms) {}

  uint32_t OnClientException(HANDLE process, uint64_t handoff_address,
                             uint64_t critical_section_address) override {
    DelegateCall call;
    call.process_id = GetProcessId(process);
    call.handoff_address = handoff_address;
    call.critical_section_address = critical_section_address;
    uint8_t handoff[12];
    SIZE_T read = 0;
    if (ReadProcessMemory(process, reinterpret_cast<void*>(handoff_address), handoff,
                          sizeof(handoff), &read) &&
        read == sizeof(handoff)) {
      call.handoff_read = true;
      uint64_t pointers_address;
      memcpy(&pointers_address, handoff, 8);
      memcpy(&call.thread_id, handoff + 8, 4);
      EXCEPTION_POINTERS pointers;
      EXCEPTION_RECORD record;
      if (ReadProcessMemory(process, reinterpret_cast<void*>(pointers_address), &pointers,
                            sizeof(pointers), &read) &&
          ReadProcessMemory(process, pointers.ExceptionRecord, &record, sizeof(record),
                            &read)) {
        call.exception_code = record.ExceptionCode;
      }
    }
    {
      absl::MutexLock lock(&mutex_);
      calls_.push_back(call);
    }
    if (delay_ms_) Sleep(delay_ms_);
    return exit_code_;
  }

  std::vector<DelegateCall> calls() {
    absl::MutexLock lock(&mutex_);
    return calls_;
  }

 private:
  const uint32_t exit_code_;
  const DWORD delay_ms_;
  absl::Mutex mutex_;
  std::vector<DelegateCall> calls_ ABSL_GUARDED_BY(mutex_);
};

[[nodiscard]] inline bool Eventually(const std::function<bool()>& condition,
                                     DWORD timeout_ms = 10000) {
  for (DWORD waited = 0; waited < timeout_ms; waited += 10) {
    if (condition()) return true;
    Sleep(10);
  }
  return condition();
}

[[nodiscard]] inline bool Ping(const std::wstring& pipe_name) {
  RegistrationReply reply;
  memset(&reply, 0xFF, sizeof(reply));
  if (!SendToHandlerServer(pipe_name, HandlerRequest::Ping(), &reply)) return false;
  return reply.request_crash_dump_event == 0 && reply.request_non_crash_dump_event == 0 &&
         reply.non_crash_dump_completed_event == 0;
}

// A server running Run on its own thread. The destructor stops it and waits.
class ServerThread {
 public:
  ServerThread(bool persistent, const std::wstring& pipe_name,
               ExceptionHandlerServer::Delegate* delegate)
      : server_(persistent), delegate_(delegate) {
    server_.SetPipeName(pipe_name);
  }
  ServerThread(bool persistent, const InitialClientData& initial_client,
               ExceptionHandlerServer::Delegate* delegate)
      : server_(persistent), delegate_(delegate) {
    server_.RegisterInitialClient(initial_client, delegate);
  }
  ~ServerThread() {
    if (thread_.is_valid() && WaitForSingleObject(thread_.get(), 0) == WAIT_TIMEOUT) {
      server_.Stop();
      WaitForSingleObject(thread_.get(), INFINITE);
    }
  }

  // Starts Run and waits until the pipe answers.
  [[nodiscard]] bool Start() {
    thread_.Set(CreateThread(nullptr, 0, &ThreadMain, this, 0, nullptr));
    if (!thread_.is_valid()) return false;
    return kestrel_test::WaitForPipeServer(server_.pipe_name(), 10000);
  }
  [[nodiscard]] bool WaitForRunToReturn(DWORD timeout_ms) {
    return WaitForSingleObject(thread_.get(), timeout_ms) == WAIT_OBJECT_0;
  }
  ExceptionHandlerServer& server() { return server_; }
  const std::wstring& pipe_name() { return server_.pipe_name(); }

 private:
  static DWORD WINAPI ThreadMain(void* parameter) {
    auto* self = static_cast<ServerThread*>(parameter);
    self->server_.Run(self->delegate_);
    return 0;
  }

  ExceptionHandlerServer server_;
  ExceptionHandlerServer::Delegate* delegate_;
  ScopedHandle thread_;
};

[[nodiscard]] inline std::optional<kestrel_test::ChildProcess> SpawnClient(
    const std::wstring& pipe, const std::string& action) {
  return kestrel_test::SpawnChild(
      "RegistrationClient",
      {L"--pipe=" + pipe, L"--action=" + std::wstring(action.begin(), action.end())});
}

// One raw message on a fresh connection. Returns the answer's bytes, or nullopt when
// the server sent none (it disconnected instead). A non-empty message and the read of
// the answer go out in one TransactNamedPipe, as real clients send them. (An empty
// message, which no transaction can carry, cannot be answered anyway.)
[[nodiscard]] inline std::optional<std::string> RawExchange(const std::wstring& pipe_name,
                                                            const std::string& bytes) {
  ScopedHandle pipe = kestrel_test::ConnectToPipe(
      pipe_name, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
  if (!pipe.is_valid()) {
    ADD_FAILURE() << "cannot connect: " << GetLastError();
    return std::nullopt;
  }
  char answer[64];
  DWORD read = 0;
  if (bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(pipe.get(), bytes.data(), 0, &written, nullptr)) return std::nullopt;
    if (!ReadFile(pipe.get(), answer, sizeof(answer), &read, nullptr)) return std::nullopt;
    return std::string(answer, read);
  }
  std::string message = bytes;
  if (!TransactNamedPipe(pipe.get(), message.data(), static_cast<DWORD>(message.size()), answer,
                         sizeof(answer), &read, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    return std::nullopt;
  }
  return std::string(answer, read);
}

inline std::string Bytes(const HandlerRequest& request) {
  return std::string(reinterpret_cast<const char*>(&request), sizeof(request));
}


}  // namespace test
}  // namespace faultbay

#endif  // FAULTBAY_UTIL_TEST_EXCEPTION_HANDLER_SERVER_TEST_UTIL_WIN_H_
