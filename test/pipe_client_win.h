// Named-pipe clients for tests: connecting the way real clients do, and waiting for a
// server to take connections.
//
//   base::win::ScopedHandle pipe = kestrel_test::ConnectToPipe(server.pipe_name());
//   ASSERT_TRUE(pipe.is_valid());          // message read mode already set
//
//   ASSERT_TRUE(kestrel_test::WaitForPipeServer(name, 30000, [&] { return Ping(name); }));
#ifndef TEST_PIPE_CLIENT_WIN_H_
#define TEST_PIPE_CLIENT_WIN_H_

#include <stdint.h>

#include <functional>
#include <string>

#include "base/win/scoped_handle_win.h"

namespace kestrel_test {

// Opens the client end of `pipe_name` for reading and writing (`flags` are CreateFileW's
// flags and attributes, e.g. SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION) and puts
// it in message read mode. While every instance is busy it waits for one to come free
// (WaitNamedPipeW), and while the name does not exist yet (a server between two
// instances) it tries again, both for at most `timeout_ms`. Any other error gives up at
// once. Returns an empty handle on failure, with GetLastError() telling why.
base::win::ScopedHandle ConnectToPipe(const std::wstring& pipe_name, uint32_t flags = 0,
                                      uint32_t timeout_ms = 10000);

// Polls until `pipe_name` has an instance waiting for a client and `serving` (if
// given, e.g. a ping that gets its answer) returns true: then true. False once
// `timeout_ms` has passed, or at once when `gone` (if given, e.g. "the server process
// has exited") returns true.
bool WaitForPipeServer(const std::wstring& pipe_name, uint32_t timeout_ms,
                       const std::function<bool()>& serving = nullptr,
                       const std::function<bool()>& gone = nullptr);

}  // namespace kestrel_test

#endif  // TEST_PIPE_CLIENT_WIN_H_
