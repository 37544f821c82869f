// The case runner: the one Windows program of a test session that starts every test
// case (scripts/wine_session.sh starts it once, test/case_runner/case_client.py asks it
// for each case). A case started from this Windows parent never goes through the
// start of a program from Linux, which is what the Wine server's crash on reading the
// system handle list needs (README, "Known Wine deviations").
//
//   case_runner.exe
//
// Listens on a loopback port chosen by the system and prints "case-runner-port=N" on
// standard output once it accepts connections. Every connection must carry the token
// from the environment variable KESTREL_CASE_RUNNER_TOKEN (removed from the runner's
// environment before any case starts, so cases do not inherit it). Each connection is
// served on a thread of its own (test/case_runner/case_connection_win.h). The runner
// runs until its session ends it.
#include <stdio.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_socket_win.h"
#include "base/win/windows_include.h"
#include "test/case_runner/case_connection_win.h"

namespace {

using base::win::ScopedSocket;
using kestrel_test::case_runner::CaseConnection;

constexpr wchar_t kTokenVariable[] = L"KESTREL_CASE_RUNNER_TOKEN";

// A connection's thread and whether it has finished (then it is joined).
struct Served {
  std::atomic<bool> finished{false};
  std::thread thread;
};

void JoinFinished(std::list<std::unique_ptr<Served>>* served) {
  for (auto it = served->begin(); it != served->end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = served->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

int main() {
  logging::LoggingSettings settings;
  settings.destinations = logging::LOG_TO_STDERR;
  (void)logging::ConfigureLogging(settings);

  wchar_t token_buffer[256];
  const DWORD token_length = GetEnvironmentVariableW(kTokenVariable, token_buffer, 256);
  if (token_length == 0 || token_length >= 256) {
    LOG(ERROR) << "no session token in KESTREL_CASE_RUNNER_TOKEN";
    return 2;
  }
  const std::string token = WideToUTF8(std::wstring_view(token_buffer, token_length));
  SetEnvironmentVariableW(kTokenVariable, nullptr);

  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    LOG(ERROR) << "WSAStartup failed";
    return 2;
  }
  ScopedSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener.is_valid()) {
    LOG(ERROR) << "socket: " << WSAGetLastError();
    return 2;
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int address_size = sizeof(address);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &address_size) != 0) {
    LOG(ERROR) << "bind/listen on the loopback: " << WSAGetLastError();
    return 2;
  }
  printf("case-runner-port=%u\n", ntohs(address.sin_port));
  fflush(stdout);

  std::list<std::unique_ptr<Served>> served;
  uint64_t serial = 0;
  for (;;) {
    ScopedSocket accepted(accept(listener.get(), nullptr, nullptr));
    JoinFinished(&served);
    if (!accepted.is_valid()) {
      LOG(ERROR) << "accept: " << WSAGetLastError();
      Sleep(100);
      continue;
    }
    auto entry = std::make_unique<Served>();
    Served* raw = entry.get();
    raw->thread = std::thread(
        [raw, connection = std::make_shared<CaseConnection>(std::move(accepted), token,
                                                            ++serial)] {
          connection->Run();
          raw->finished = true;
        });
    served.push_back(std::move(entry));
  }
}
