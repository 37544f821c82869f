// An exception handler server on its own thread, for tests that capture real client
// processes through a delegate of their choice.
//
//   CaptureServer server(&delegate);
//   ASSERT_TRUE(server.Start());
//   auto child = SpawnCrashingClient(server.pipe_name());
#ifndef FAULTBAY_MINIDUMP_TEST_CAPTURE_SERVER_WIN_H_
#define FAULTBAY_MINIDUMP_TEST_CAPTURE_SERVER_WIN_H_

#include <stdint.h>

#include <string>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/util/secure_random_win.h"
#include "faultbay/util/win/exception_handler_server_win.h"
#include "test/pipe_client_win.h"

namespace faultbay::test {

class CaptureServer {
 public:
  explicit CaptureServer(ExceptionHandlerServer::Delegate* delegate)
      : server_(/*persistent=*/true), delegate_(delegate) {
    uint64_t random = 0;
    SecureRandomBytes(&random, sizeof(random));
    pipe_name_ = L"\\\\.\\pipe\\faultbay_capture_test_" + std::to_wstring(GetCurrentProcessId()) +
                 L"_" + std::to_wstring(random);
    server_.SetPipeName(pipe_name_);
  }
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;
  // Stops the server and waits for Run to return.
  ~CaptureServer() {
    if (thread_.is_valid()) {
      server_.Stop();
      WaitForSingleObject(thread_.get(), INFINITE);
    }
  }

  // Starts Run and waits until the pipe takes connections.
  [[nodiscard]] bool Start() {
    thread_.Set(CreateThread(nullptr, 0, &ThreadMain, this, 0, nullptr));
    if (!thread_.is_valid()) return false;
    return kestrel_test::WaitForPipeServer(pipe_name_, 10000);
  }

  const std::wstring& pipe_name() const { return pipe_name_; }

 private:
  static DWORD WINAPI ThreadMain(void* parameter) {
    auto* self = static_cast<CaptureServer*>(parameter);
    self->server_.Run(self->delegate_);
    return 0;
  }

  ExceptionHandlerServer server_;
  ExceptionHandlerServer::Delegate* delegate_;
  std::wstring pipe_name_;
  base::win::ScopedHandle thread_;
};

}  // namespace faultbay::test

#endif  // FAULTBAY_MINIDUMP_TEST_CAPTURE_SERVER_WIN_H_
