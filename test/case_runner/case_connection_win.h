// CaseConnection: one connection of the case runner, which is one case. It reads the
// client's request, starts the program as a child of the runner inside a job of its
// own (kill on close), forwards the child's standard output and error to the client as
// they come, and ends with the child's full exit code. When the client goes away
// before the case ends (ctest's time-out killed it), the case's job is ended, so the
// whole process tree of the case goes with it; when the case's main process has ended,
// what it left in its job is ended too.
//
//   CaseConnection connection(std::move(accepted), token, serial);
//   connection.Run();  // returns when the case is over and the connection closed
//
// Threads: Run works on the calling thread and one watcher thread of its own (which
// only looks for the client's end of the connection); nothing is shared with other
// connections.
#ifndef TEST_CASE_RUNNER_CASE_CONNECTION_WIN_H_
#define TEST_CASE_RUNNER_CASE_CONNECTION_WIN_H_

#include <stdint.h>

#include <string>

#include "base/win/scoped_socket_win.h"
#include "test/case_runner/case_runner_protocol.h"

namespace kestrel_test::case_runner {

class CaseConnection {
 public:
  CaseConnection(base::win::ScopedSocket socket, std::string token, uint64_t serial);
  CaseConnection(const CaseConnection&) = delete;
  CaseConnection& operator=(const CaseConnection&) = delete;

  void Run();

 private:
  [[nodiscard]] bool ReceiveRequest(std::string* body);
  [[nodiscard]] bool SendFrame(FrameKind kind, const void* data, uint32_t length);
  void Fail(const std::string& message);

  base::win::ScopedSocket socket_;
  const std::string token_;
  const uint64_t serial_;
};

}  // namespace kestrel_test::case_runner

#endif  // TEST_CASE_RUNNER_CASE_CONNECTION_WIN_H_
