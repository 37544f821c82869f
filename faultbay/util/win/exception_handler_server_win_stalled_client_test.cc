// ExceptionHandlerServer against clients that connect and then stall: silent ones,
// ones that send part of a request, ones that never take the answer. Each is a real
// process (this test executable as a child) holding a real connection. They must not
// keep other clients from registering, nor the server from stopping, and each is
// dropped within the time-out. Both kinds of pipe instance are covered: the ones the
// server creates (overlapped) and a handed-over first instance opened for synchronous
// I/O, as a launcher may create it. Idle processes that reconnect as soon as they
// are cut must not starve honest clients either, and a process that stalled once is
// still served when it is prompt again.
#include "faultbay/util/win/exception_handler_server_win.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "faultbay/util/test/exception_handler_server_test_util_win.h"
#include "faultbay/util/win/pipe_server_instance_win.h"
#include "test/pipe_client_win.h"

namespace faultbay {
namespace test {
namespace {

// Exit codes of the stalling client. Once the server has cut it, it exits with
// kStallerDroppedAfter plus the milliseconds from its connection to the cut, measured
// by itself, so that process start and exit times do not count.
constexpr int kStallerNotDropped = 21;   // still connected when it gave up
constexpr int kStallerCannotConnect = 22;
constexpr int kStallerBadArguments = 23;
constexpr int kStallerDroppedAfter = 1000;
constexpr int kStallerGivesUpMs = 30000;

// A client that connects, sends what --send says, signals --connected-event (an
// inherited event handle value) and then neither writes nor reads again. It watches
// its connection until the server cuts it.
//   --send=nothing   nothing at all
//   --send=half      the first half of a registration
//   --send=one-byte  a single byte
//   --send=long      a registration with 8 bytes too many
//   --send=ping      a whole ping, whose answer it never reads
KESTREL_CHILD_MAIN(StallingPipeClient) {
  std::vector<std::wstring> argv = {L"child"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandLine command_line(argv);
  std::wstring pipe_name = command_line.SwitchValueNative("pipe");
  std::string send = command_line.SwitchValueAscii("send");
  HANDLE connected = reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(std::stoull(command_line.SwitchValueAscii("connected-event"))));
  if (pipe_name.empty()) return kStallerBadArguments;

  static ClientHandoff handoff;
  const uint64_t address = reinterpret_cast<uintptr_t>(&handoff);
  const std::string registration =
      Bytes(HandlerRequest::Register(GetCurrentProcessId(), address, address, address));
  std::string bytes;
  if (send == "half") {
    bytes = registration.substr(0, registration.size() / 2);
  } else if (send == "one-byte") {
    bytes = registration.substr(0, 1);
  } else if (send == "long") {
    bytes = registration + std::string(8, '\0');
  } else if (send == "ping") {
    bytes = Bytes(HandlerRequest::Ping());
  } else if (send != "nothing") {
    return kStallerBadArguments;
  }

  ScopedHandle pipe = kestrel_test::ConnectToPipe(pipe_name);
  if (!pipe.is_valid()) return kStallerCannotConnect;
  const uint64_t connected_at_ms = GetTickCount64();
  if (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(pipe.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr)) {
      return kStallerCannotConnect;
    }
  }
  SetEvent(connected);
  for (;;) {
    uint64_t elapsed_ms = GetTickCount64() - connected_at_ms;
    if (elapsed_ms > kStallerGivesUpMs) return kStallerNotDropped;
    DWORD available = 0;
    if (!PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
      return kStallerDroppedAfter + static_cast<int>(elapsed_ms);
    }
    Sleep(5);
  }
}

// A client that connects, sends nothing, and connects again as soon as the server
// has cut it, until it is ended. It sets --dropped-event (an inherited event handle
// value) once it has been cut for the first time.
constexpr int kReconnectorCannotConnect = 31;
KESTREL_CHILD_MAIN(ReconnectingIdleClient) {
  std::vector<std::wstring> argv = {L"child"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandLine command_line(argv);
  std::wstring pipe_name = command_line.SwitchValueNative("pipe");
  HANDLE dropped = reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(std::stoull(command_line.SwitchValueAscii("dropped-event"))));
  if (pipe_name.empty()) return kStallerBadArguments;
  for (;;) {
    ScopedHandle pipe = kestrel_test::ConnectToPipe(pipe_name, 0, 60000);
    if (!pipe.is_valid()) return kReconnectorCannotConnect;
    // Blocks until the server disconnects: nothing is ever written to this client.
    char byte;
    DWORD read = 0;
    (void)ReadFile(pipe.get(), &byte, sizeof(byte), &read, nullptr);
    SetEvent(dropped);
  }
}

// Connects, waits --delay-ms, then pings. Exits 0 when the ping was answered, 1 when
// not, 2 when it could not connect.
KESTREL_CHILD_MAIN(LateSender) {
  std::vector<std::wstring> argv = {L"child"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandLine command_line(argv);
  ScopedHandle pipe = kestrel_test::ConnectToPipe(command_line.SwitchValueNative("pipe"));
  if (!pipe.is_valid()) return 2;
  Sleep(static_cast<DWORD>(std::stoul(command_line.SwitchValueAscii("delay-ms"))));
  HandlerRequest ping = HandlerRequest::Ping();
  RegistrationReply answer;
  DWORD read = 0;
  return TransactNamedPipe(pipe.get(), &ping, sizeof(ping), &answer, sizeof(answer), &read,
                           nullptr) &&
                 read == sizeof(answer)
             ? 0
             : 1;
}

class ScopedClientMessageTimeout {
 public:
  explicit ScopedClientMessageTimeout(DWORD timeout_ms) {
    SetClientMessageTimeoutForTesting(timeout_ms);
  }
  ~ScopedClientMessageTimeout() { SetClientMessageTimeoutForTesting(0); }
};

// A running stalling client.
struct Staller {
  std::optional<kestrel_test::ChildProcess> process;
  ScopedHandle connected;  // set by the client once it is connected and has sent

  // How long after its connection the server cut it, or nullopt (with a failure)
  // when it was not cut within `timeout_ms`.
  [[nodiscard]] std::optional<uint64_t> WaitUntilDropped(DWORD timeout_ms) {
    std::optional<uint32_t> exit_code = process->WaitForExit(timeout_ms);
    if (!exit_code || *exit_code < uint32_t{kStallerDroppedAfter}) {
      ADD_FAILURE() << "the stalling client was not dropped, exit code "
                    << (exit_code ? static_cast<int64_t>(*exit_code) : -1);
      return std::nullopt;
    }
    return *exit_code - kStallerDroppedAfter;
  }
};

// Starts `count` stalling clients at once, so that they connect at about the same
// time, and waits until each is connected and has sent its bytes.
std::vector<Staller> StartStallers(const std::wstring& pipe_name, const std::string& send,
                                   int count) {
  std::vector<Staller> stallers(count);
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  for (Staller& staller : stallers) {
    staller.connected.Set(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    if (!staller.connected.is_valid()) {
      ADD_FAILURE() << "CreateEvent: " << GetLastError();
      return {};
    }
    staller.process = kestrel_test::SpawnChild(
        "StallingPipeClient",
        {L"--pipe=" + pipe_name, L"--send=" + std::wstring(send.begin(), send.end()),
         L"--connected-event=" +
             std::to_wstring(reinterpret_cast<uintptr_t>(staller.connected.get()))},
        {.inherit = {staller.connected.get()}});
    if (!staller.process) {
      ADD_FAILURE() << "cannot start the stalling client";
      return {};
    }
  }
  for (Staller& staller : stallers) {
    HANDLE waits[2] = {staller.connected.get(), staller.process->process()};
    if (WaitForMultipleObjects(2, waits, FALSE, 20000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the stalling client did not connect";
      return {};
    }
  }
  return stallers;
}

// Both instances taken: a plain open is refused as busy.
void ExpectBothInstancesBusy(const std::wstring& pipe_name) {
  ScopedHandle refused(CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(refused.is_valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
}

// The pipe a launcher hands to a new handler, opened the way the protocol describes
// it: for synchronous I/O. With an idle process as the initial client.
class HandedOverSynchronousPipe {
 public:
  HandedOverSynchronousPipe() : pipe_name_(UniquePipeName()) {
    instance_.Set(CreateNamedPipeW(pipe_name_.c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, kPipeMaxInstances,
                                   kPipeBufferSize, kPipeBufferSize, 0, nullptr));
    client_ = kestrel_test::SpawnChild("IdleProcess", {});
    for (auto& event : events_) event.Set(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  }
  bool ok() const {
    return instance_.is_valid() && client_ && events_[0].is_valid() && events_[1].is_valid() &&
           events_[2].is_valid();
  }
  HANDLE instance() const { return instance_.get(); }
  // Hands the pipe instance over; the events and the process handle are duplicates.
  InitialClientData TakeData() {
    auto duplicate = [](HANDLE h) {
      HANDLE out = nullptr;
      EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
      return out;
    };
    return InitialClientData(duplicate(events_[0].get()), duplicate(events_[1].get()),
                             duplicate(events_[2].get()), instance_.release(),
                             duplicate(client_->process()), 0x1000, 0x2000, 0x3000);
  }
  const std::wstring& pipe_name() const { return pipe_name_; }

 private:
  std::wstring pipe_name_;
  ScopedHandle instance_;
  std::optional<kestrel_test::ChildProcess> client_;
  ScopedHandle events_[3];
};

// The server of one case: with its own instances, or with a handed-over synchronous
// first instance (then non-persistent, with an idle initial client).
struct ServerKind {
  const char* name;
  bool handed_over_synchronous_instance;
};
constexpr ServerKind kServerKinds[] = {
    {"server-created instances", false},
    {"handed-over synchronous first instance", true},
};

std::unique_ptr<ServerThread> MakeServer(const ServerKind& kind, RecordingDelegate* delegate,
                                         std::optional<HandedOverSynchronousPipe>* handed) {
  if (!kind.handed_over_synchronous_instance) {
    return std::make_unique<ServerThread>(/*persistent=*/true, UniquePipeName(), delegate);
  }
  handed->emplace();
  if (!(*handed)->ok()) {
    ADD_FAILURE() << "cannot prepare the handed-over pipe";
    return nullptr;
  }
  EXPECT_EQ(PipeServerInstance::IsOverlappedHandle((*handed)->instance()),
            std::optional<bool>(false));
  return std::make_unique<ServerThread>(/*persistent=*/false, (*handed)->TakeData(), delegate);
}

// Two clients that connect and say nothing hold both instances; a third client,
// waiting for a free instance, registers once the time-out has dropped them.
TEST(ExceptionHandlerServerTest, TwoSilentClientsDoNotBlockRegistration) {
  constexpr DWORD kTimeoutMs = 1500;
  ScopedClientMessageTimeout timeout(kTimeoutMs);
  for (const ServerKind& kind : kServerKinds) {
    SCOPED_TRACE(kind.name);
    RecordingDelegate delegate;
    std::optional<HandedOverSynchronousPipe> handed;
    std::unique_ptr<ServerThread> server = MakeServer(kind, &delegate, &handed);
    ASSERT_TRUE(server && server->Start());
    const size_t initial_clients = server->server().ClientCountForTesting();

    std::vector<Staller> silent = StartStallers(server->pipe_name(), "nothing", 2);
    ASSERT_EQ(silent.size(), 2u);
    ExpectBothInstancesBusy(server->pipe_name());

    uint64_t start = GetTickCount64();
    auto client = SpawnClient(server->pipe_name(), "dump");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->WaitForExit(15000), std::optional<uint32_t>(kChildOk));
    EXPECT_LT(GetTickCount64() - start, kTimeoutMs + 10000);
    EXPECT_EQ(delegate.calls().size(), 1u);
    for (Staller& s : silent) {
      std::optional<uint64_t> dropped_after = s.WaitUntilDropped(10000);
      // Not before the time-out: the server did wait for them.
      if (dropped_after) {
        EXPECT_GE(*dropped_after + 200, kTimeoutMs);
      }
    }
    EXPECT_TRUE(Eventually(
        [&] { return server->server().ClientCountForTesting() == initial_clients; }));
    EXPECT_TRUE(Ping(server->pipe_name()));
  }
}

// Stopping does not wait for the time-out (here the real one) of connected silent
// clients.
TEST(ExceptionHandlerServerTest, ServerStopsPromptlyWhileSilentClientsAreConnected) {
  for (const ServerKind& kind : kServerKinds) {
    SCOPED_TRACE(kind.name);
    RecordingDelegate delegate;
    std::optional<HandedOverSynchronousPipe> handed;
    std::unique_ptr<ServerThread> server = MakeServer(kind, &delegate, &handed);
    ASSERT_TRUE(server && server->Start());
    std::vector<Staller> silent = StartStallers(server->pipe_name(), "nothing", 2);
    ASSERT_EQ(silent.size(), 2u);
    ExpectBothInstancesBusy(server->pipe_name());

    uint64_t start = GetTickCount64();
    server->server().Stop();
    EXPECT_TRUE(server->WaitForRunToReturn(kClientMessageTimeoutMs / 2));
    EXPECT_LT(GetTickCount64() - start, uint64_t{kClientMessageTimeoutMs / 2});
    // The instances are gone with the server's threads.
    for (Staller& s : silent) {
      std::optional<uint64_t> dropped_after = s.WaitUntilDropped(10000);
      if (dropped_after) {
        EXPECT_LT(*dropped_after, uint64_t{kClientMessageTimeoutMs});
      }
    }
  }
}

// Whatever a client sends before it stalls, it loses its connection: at once when
// what it sent is wrong, after the time-out when it sent nothing or never takes the
// answer to its ping (the server waits that long for the answer to be read before it
// hangs up). The server serves on, and nothing is registered.
TEST(ExceptionHandlerServerTest, StalledClientsAreDropped) {
  constexpr DWORD kTimeoutMs = 1500;
  ScopedClientMessageTimeout timeout(kTimeoutMs);
  struct Case {
    const char* send;
    bool dropped_before_time_out;
  } cases[] = {
      {"half", true}, {"one-byte", true}, {"long", true}, {"ping", false}, {"nothing", false},
  };
  for (const ServerKind& kind : kServerKinds) {
    RecordingDelegate delegate;
    std::optional<HandedOverSynchronousPipe> handed;
    std::unique_ptr<ServerThread> server = MakeServer(kind, &delegate, &handed);
    ASSERT_TRUE(server && server->Start());
    const size_t initial_clients = server->server().ClientCountForTesting();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", sends " + c.send);
      std::vector<Staller> stallers = StartStallers(server->pipe_name(), c.send, 1);
      ASSERT_EQ(stallers.size(), 1u);
      std::optional<uint64_t> dropped_after = stallers[0].WaitUntilDropped(kTimeoutMs + 10000);
      ASSERT_TRUE(dropped_after);
      if (c.dropped_before_time_out) {
        EXPECT_LT(*dropped_after, kTimeoutMs / 2);
      } else {
        // The server started its wait when the client connected, a moment before the
        // client took the time.
        EXPECT_GE(*dropped_after + 200, kTimeoutMs);
        EXPECT_LT(*dropped_after, kTimeoutMs + 5000);
      }
      EXPECT_TRUE(Ping(server->pipe_name()));
      EXPECT_EQ(server->server().ClientCountForTesting(), initial_clients);
    }
    EXPECT_TRUE(delegate.calls().empty());
  }
}

// The time-out bounds stalls, not slow but live clients: a client that sends its
// request well within it is answered.
TEST(ExceptionHandlerServerTest, ClientSendingWithinTheTimeOutIsServed) {
  constexpr DWORD kTimeoutMs = 1500;
  ScopedClientMessageTimeout timeout(kTimeoutMs);
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());
  ScopedHandle pipe = kestrel_test::ConnectToPipe(server.pipe_name());
  ASSERT_TRUE(pipe.is_valid());
  Sleep(kTimeoutMs / 3);
  HandlerRequest ping = HandlerRequest::Ping();
  RegistrationReply reply;
  memset(&reply, 0xFF, sizeof(reply));
  DWORD read = 0;
  ASSERT_TRUE(TransactNamedPipe(pipe.get(), &ping, sizeof(ping), &reply, sizeof(reply), &read,
                                nullptr));
  EXPECT_EQ(read, sizeof(reply));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply), sizeof(reply)),
            std::string(12, '\0'));
}


// Four idle processes that reconnect as soon as they are cut keep both instances
// busy; once each of them has been cut for stalling, an honest client is still
// served, every time, well within its own time-out. The idle ones are started
// first and each has been cut once before the honest pings begin (their first
// connection costs the whole time-out, like any client's that stalls once).
TEST(ExceptionHandlerServerTest, ReconnectingIdleClientsDoNotStarveHonestOnes) {
  constexpr DWORD kTimeoutMs = 1500;
  // Two thirds of the stall bound, as a 3 s ping against the handler's 5 s.
  constexpr DWORD kPingTimeoutMs = 1000;
  constexpr int kIdleClients = 4;
  constexpr int kPings = 10;
  ScopedClientMessageTimeout timeout(kTimeoutMs);
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());

  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  std::vector<ScopedHandle> dropped(kIdleClients);
  std::vector<kestrel_test::ChildProcess> idle;
  for (ScopedHandle& event : dropped) {
    event.Set(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event.is_valid());
    std::optional<kestrel_test::ChildProcess> child = kestrel_test::SpawnChild(
        "ReconnectingIdleClient",
        {L"--pipe=" + server.pipe_name(),
         L"--dropped-event=" + std::to_wstring(reinterpret_cast<uintptr_t>(event.get()))},
        {.inherit = {event.get()}});
    ASSERT_TRUE(child);
    idle.push_back(std::move(*child));
  }
  for (int i = 0; i < kIdleClients; ++i) {
    HANDLE waits[2] = {dropped[i].get(), idle[i].process()};
    ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, 4 * kTimeoutMs + 10000), WAIT_OBJECT_0)
        << "idle client " << i << " was not cut";
  }

  int served = 0;
  std::string latencies;
  for (int i = 0; i < kPings; ++i) {
    RegistrationReply reply;
    memset(&reply, 0xFF, sizeof(reply));
    const uint64_t start = GetTickCount64();
    const bool ok =
        SendToHandlerServer(server.pipe_name(), HandlerRequest::Ping(), &reply, kPingTimeoutMs);
    const uint64_t took = GetTickCount64() - start;
    latencies += (ok ? "" : "!") + std::to_string(took) + " ";
    if (ok) {
      ++served;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply), sizeof(reply)),
                std::string(12, '\0'));
    }
    Sleep(100);
  }
  EXPECT_EQ(served, kPings) << "ping latencies (ms, ! not served): " << latencies;
  printf("honest pings served: %d of %d, latencies (ms, ! not served): %s\n", served, kPings,
         latencies.c_str());
  for (kestrel_test::ChildProcess& child : idle) {
    EXPECT_FALSE(child.WaitForExit(0)) << "an idle client gave up";
  }
  EXPECT_TRUE(delegate.calls().empty());
}

// A process that stalled once is remembered, not shut out: while it is remembered its
// prompt requests (a ping, a registration) are served as before, and only a request
// that comes later than the short bound is cut, well before the full one. Another
// process keeps the full bound meanwhile.
TEST(ExceptionHandlerServerTest, ProcessThatStalledOnceIsServedWhenPromptAgain) {
  constexpr DWORD kTimeoutMs = 1500;
  ScopedClientMessageTimeout timeout(kTimeoutMs);
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());

  // This process stalls once: it connects, says nothing, and is cut after the bound.
  {
    ScopedHandle pipe = kestrel_test::ConnectToPipe(server.pipe_name());
    ASSERT_TRUE(pipe.is_valid());
    const uint64_t start = GetTickCount64();
    char byte;
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(pipe.get(), &byte, sizeof(byte), &read, nullptr));
    EXPECT_GE(GetTickCount64() - start + 200, kTimeoutMs);
  }

  // Prompt again: served.
  EXPECT_TRUE(Ping(server.pipe_name()));
  static ClientHandoff handoff;
  const uint64_t address = reinterpret_cast<uintptr_t>(&handoff);
  RegistrationReply reply = {};
  ASSERT_TRUE(SendToHandlerServer(
      server.pipe_name(),
      HandlerRequest::Register(GetCurrentProcessId(), address, address, address), &reply));
  EXPECT_NE(reply.request_crash_dump_event, 0u);
  EXPECT_NE(reply.request_non_crash_dump_event, 0u);
  EXPECT_NE(reply.non_crash_dump_completed_event, 0u);
  EXPECT_EQ(server.server().ClientCountForTesting(), 1u);
  for (uint32_t handle : {reply.request_crash_dump_event, reply.request_non_crash_dump_event,
                          reply.non_crash_dump_completed_event}) {
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)));
  }

  // Slow again: a request sent after four times the short bound is cut.
  {
    ScopedHandle pipe = kestrel_test::ConnectToPipe(server.pipe_name());
    ASSERT_TRUE(pipe.is_valid());
    Sleep(4 * kStalledClientMessageTimeoutMs);
    HandlerRequest ping = HandlerRequest::Ping();
    RegistrationReply answer;
    DWORD read = 0;
    EXPECT_FALSE(TransactNamedPipe(pipe.get(), &ping, sizeof(ping), &answer, sizeof(answer),
                                   &read, nullptr));
  }

  // Another process that sends as late still has the full bound.
  auto other = kestrel_test::SpawnChild(
      "LateSender", {L"--pipe=" + server.pipe_name(),
                     L"--delay-ms=" + std::to_wstring(4 * kStalledClientMessageTimeoutMs)});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->WaitForExit(20000), std::optional<uint32_t>(0u));
}

}  // namespace
}  // namespace test
}  // namespace faultbay
