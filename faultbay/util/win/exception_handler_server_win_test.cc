// ExceptionHandlerServer with real pipes, real client processes (this test
// executable started as a child) and a delegate that records what reaches it.
#include "faultbay/util/win/exception_handler_server_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "faultbay/util/test/exception_handler_server_test_util_win.h"
#include "test/log_capture.h"
#include "test/pipe_client_win.h"

namespace faultbay {
namespace test {
namespace {

// A client that writes its request and reads the answer in two separate calls, as a
// plain file client does, instead of one TransactNamedPipe. args: pipe, pings,
// registrations. Every other exchange waits a moment before its read, so that the
// server has long written its answer by then. Exits with the number of exchanges that
// got no answer or a wrong one.
KESTREL_CHILD_MAIN(SplitCallsClient) {
  if (args.size() < 3) return 1000;
  const int pings = _wtoi(args[1].c_str());
  const int registrations = _wtoi(args[2].c_str());
  static ClientHandoff handoff;
  int failures = 0;
  for (int i = 0; i < pings + registrations; ++i) {
    const bool ping = i < pings;
    ScopedHandle pipe = kestrel_test::ConnectToPipe(
        args[0], SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!pipe.is_valid() || !SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
      ++failures;
      continue;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(&handoff);
    HandlerRequest request = ping ? HandlerRequest::Ping()
                                  : HandlerRequest::Register(GetCurrentProcessId(), address,
                                                             address, address);
    DWORD written = 0;
    if (!WriteFile(pipe.get(), &request, sizeof(request), &written, nullptr) ||
        written != sizeof(request)) {
      ++failures;
      continue;
    }
    // A slow reader: the server has answered, and would have hung up, long before.
    if (i % 2) Sleep(20);
    RegistrationReply reply;
    DWORD read = 0;
    if (!ReadFile(pipe.get(), &reply, sizeof(reply), &read, nullptr) || read != sizeof(reply)) {
      ++failures;
      continue;
    }
    const bool all_zero = reply.request_crash_dump_event == 0 &&
                          reply.request_non_crash_dump_event == 0 &&
                          reply.non_crash_dump_completed_event == 0;
    const bool all_set = reply.request_crash_dump_event != 0 &&
                         reply.request_non_crash_dump_event != 0 &&
                         reply.non_crash_dump_completed_event != 0;
    if (ping ? !all_zero : !all_set) ++failures;
  }
  return failures;
}

TEST(ExceptionHandlerServerTest, PingOnIdleServerGetsTwelveZeroBytes) {
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());
  std::optional<std::string> answer = RawExchange(server.pipe_name(), Bytes(HandlerRequest::Ping()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::string(12, '\0'));
  EXPECT_TRUE(Ping(server.pipe_name()));
  EXPECT_EQ(server.server().ClientCountForTesting(), 0u);
}

// The whole life of a pipe-registered client: three working events, a dump request
// that leaves it running, a crash request after which the server terminates it with
// the delegate's code, and removal of its record when its process has ended.
TEST(ExceptionHandlerServerTest, RegisteredClientDumpThenCrash) {
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());

  auto child = SpawnClient(server.pipe_name(), "dump-then-crash");
  ASSERT_TRUE(child);
  std::optional<uint32_t> exit_code = child->WaitForExit(30000);
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, kDelegateExitCode);

  std::vector<DelegateCall> calls = delegate.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const DelegateCall& call : calls) {
    EXPECT_EQ(call.process_id, child->pid());
    EXPECT_TRUE(call.handoff_read);
    EXPECT_EQ(call.thread_id, child->tid());
    EXPECT_NE(call.critical_section_address, 0u);
  }
  EXPECT_EQ(calls[0].exception_code, kDumpRecordCode);
  EXPECT_EQ(calls[1].exception_code, kCrashRecordCode);
  EXPECT_NE(calls[0].handoff_address, calls[1].handoff_address);
  EXPECT_EQ(calls[0].critical_section_address, calls[1].critical_section_address);

  EXPECT_TRUE(Eventually([&] { return server.server().ClientCountForTesting() == 0; }));
  EXPECT_TRUE(Ping(server.pipe_name()));
}

TEST(ExceptionHandlerServerTest, DumpRequestDoesNotTerminateClient) {
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());
  auto child = SpawnClient(server.pipe_name(), "dump");
  ASSERT_TRUE(child);
  // The child returns 0 only after it saw dump-done, i.e. it outlived the dump.
  EXPECT_EQ(child->WaitForExit(30000), std::optional<uint32_t>(kChildOk));
  ASSERT_EQ(delegate.calls().size(), 1u);
  EXPECT_EQ(delegate.calls()[0].exception_code, kDumpRecordCode);
  EXPECT_TRUE(Eventually([&] { return server.server().ClientCountForTesting() == 0; }));
}

TEST(ExceptionHandlerServerTest, NonPersistentServerEndsWithItsLastClient) {
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/false, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());
  auto first = SpawnClient(server.pipe_name(), "hold");
  auto second = SpawnClient(server.pipe_name(), "hold");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(Eventually([&] { return server.server().ClientCountForTesting() == 2; }));
  first->Terminate(1);
  ASSERT_TRUE(Eventually([&] { return server.server().ClientCountForTesting() == 1; }));
  EXPECT_FALSE(server.WaitForRunToReturn(300)) << "one client is still there";
  second->Terminate(1);
  // Run returns by itself, with no Stop.
  EXPECT_TRUE(server.WaitForRunToReturn(15000));
  EXPECT_TRUE(delegate.calls().empty());
}

TEST(ExceptionHandlerServerTest, PersistentServerKeepsServingWithNoClients) {
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());
  auto child = SpawnClient(server.pipe_name(), "exit");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(30000), std::optional<uint32_t>(kChildOk));
  ASSERT_TRUE(Eventually([&] { return server.server().ClientCountForTesting() == 0; }));
  EXPECT_FALSE(server.WaitForRunToReturn(500));
  EXPECT_TRUE(Ping(server.pipe_name()));
  auto again = SpawnClient(server.pipe_name(), "dump");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->WaitForExit(30000), std::optional<uint32_t>(kChildOk));
  EXPECT_EQ(delegate.calls().size(), 1u);
}

// The first few reads of the completion port fail (as if the port's handle were bad
// for a moment); a persistent server logs each, pauses and serves on: pings are
// answered, a client is registered, served and removed when it ends.
std::atomic<int> g_completion_failures_left{0};
BOOL WINAPI FailingGetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key,
                                             LPOVERLAPPED* overlapped, DWORD timeout_ms) {
  if (g_completion_failures_left.fetch_sub(1) > 0) {
    *overlapped = nullptr;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return GetQueuedCompletionStatus(port, bytes, key, overlapped, timeout_ms);
}

TEST(ExceptionHandlerServerTest, PersistentServerSurvivesACompletionPortFailure) {
  g_completion_failures_left.store(2);
  SetGetQueuedCompletionStatusForTesting(&FailingGetQueuedCompletionStatus);
  kestrel_test::LogCapture log;
  {
    RecordingDelegate delegate;
    ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(Eventually([] { return g_completion_failures_left.load() < 0; }));
    EXPECT_FALSE(server.WaitForRunToReturn(200)) << "the server ended on the failure";
    EXPECT_TRUE(Ping(server.pipe_name()));
    auto child = SpawnClient(server.pipe_name(), "dump");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(30000), std::optional<uint32_t>(kChildOk));
    EXPECT_EQ(delegate.calls().size(), 1u);
    // Its end reaches the main loop, which removes it.
    EXPECT_TRUE(Eventually([&] { return server.server().ClientCountForTesting() == 0; }));
  }
  SetGetQueuedCompletionStatusForTesting(nullptr);
  EXPECT_EQ(log.Count("GetQueuedCompletionStatus: "), 2) << log.Text();
}

// The initial client comes with its own first pipe instance and inherited-style
// handles; the server names its pipe after that instance, serves the client's events,
// and (non-persistent) ends when the client's process ends.
TEST(ExceptionHandlerServerTest, InitialClientIsServedAndEndsServer) {
  std::wstring pipe_name = UniquePipeName();
  ScopedHandle first_instance(CreatePipeInstance(pipe_name, /*first_instance=*/true));
  ASSERT_TRUE(first_instance.is_valid());
  auto client = kestrel_test::SpawnChild("IdleProcess", {});
  ASSERT_TRUE(client);

  // The server takes over one set of handles; the test keeps its own duplicates.
  auto duplicate = [](HANDLE h) {
    HANDLE out = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    return out;
  };
  ScopedHandle crash(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ScopedHandle dump(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ScopedHandle done(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  InitialClientData data(duplicate(crash.get()), duplicate(dump.get()), duplicate(done.get()),
                         first_instance.release(), duplicate(client->process()), 0x1000, 0x2000,
                         0x3000);

  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/false, data, &delegate);
  EXPECT_EQ(server.pipe_name(), pipe_name);
  EXPECT_EQ(server.server().ClientCountForTesting(), 1u);
  ASSERT_TRUE(server.Start());

  ASSERT_TRUE(SetEvent(dump.get()));
  ASSERT_EQ(WaitForSingleObject(done.get(), 10000), WAIT_OBJECT_0);
  ASSERT_EQ(delegate.calls().size(), 1u);
  EXPECT_EQ(delegate.calls()[0].process_id, client->pid());
  EXPECT_EQ(delegate.calls()[0].handoff_address, 0x2000u);
  EXPECT_EQ(delegate.calls()[0].critical_section_address, 0x3000u);
  EXPECT_FALSE(server.WaitForRunToReturn(200));

  client->Terminate(7);
  EXPECT_TRUE(server.WaitForRunToReturn(15000));
}

// Everything a client can get wrong: no answer, no registration, no delegate call,
// and the server goes on serving.
TEST(ExceptionHandlerServerTest, BadRequestsGetNoReplyAndServerServesOn) {
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());
  auto other = kestrel_test::SpawnChild("IdleProcess", {});
  ASSERT_TRUE(other);

  static ClientHandoff handoff;
  const uint64_t address = reinterpret_cast<uintptr_t>(&handoff);
  HandlerRequest wrong_type = HandlerRequest::Ping();
  wrong_type.type = 7;
  HandlerRequest wrong_version =
      HandlerRequest::Register(GetCurrentProcessId(), address, address, address);
  wrong_version.registration.version = 2;
  HandlerRequest forged_pid = HandlerRequest::Register(other->pid(), address, address, address);
  uint64_t token = 0;
  SecureRandomBytes(&token, sizeof(token));
  HandlerRequest forged_shutdown = HandlerRequest::Shutdown(token);
  std::string good_register =
      Bytes(HandlerRequest::Register(GetCurrentProcessId(), address, address, address));

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"wrong type", Bytes(wrong_type)},
      {"wrong version", Bytes(wrong_version)},
      {"claimed pid is not the pipe client's", Bytes(forged_pid)},
      {"forged shutdown token", Bytes(forged_shutdown)},
      {"short message", good_register.substr(0, 20)},
      {"empty message", std::string()},
      {"long message", good_register + std::string(8, '\0')},
      {"much longer than the pipe buffer", good_register + std::string(2000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawExchange(server.pipe_name(), c.bytes), std::nullopt);
    EXPECT_TRUE(Ping(server.pipe_name()));
    EXPECT_EQ(server.server().ClientCountForTesting(), 0u);
  }
  RegistrationReply reply;
  EXPECT_FALSE(SendToHandlerServer(server.pipe_name(), forged_pid, &reply));
  EXPECT_TRUE(delegate.calls().empty());

  // And a well-formed registration from a real client still works.
  auto child = SpawnClient(server.pipe_name(), "dump");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(30000), std::optional<uint32_t>(kChildOk));
  EXPECT_EQ(delegate.calls().size(), 1u);
}

// Two connections hold both instances; a third client waits for one to come free and
// then succeeds.
TEST(ExceptionHandlerServerTest, ThirdConnectionWaitsForAFreeInstance) {
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());

  // Start returns once the first instance listens; the second may come a moment later,
  // so the held connections wait for an instance as every client does.
  auto connect = [&] { return kestrel_test::ConnectToPipe(server.pipe_name()); };
  ScopedHandle held[2] = {connect(), connect()};
  ASSERT_TRUE(held[0].is_valid() && held[1].is_valid());
  // Both instances taken: a plain open is refused as busy.
  ScopedHandle refused(CreateFileW(server.pipe_name().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(refused.is_valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

  std::atomic<int> third_result{-1};
  std::thread third([&] { third_result = Ping(server.pipe_name()) ? 1 : 0; });
  Sleep(500);
  EXPECT_EQ(third_result.load(), -1) << "the third client did not wait";

  // Finish one held exchange; its instance is freed and the third client gets it.
  HandlerRequest ping = HandlerRequest::Ping();
  RegistrationReply reply;
  DWORD read = 0;
  EXPECT_TRUE(TransactNamedPipe(held[0].get(), &ping, sizeof(ping), &reply, sizeof(reply), &read,
                                nullptr));
  EXPECT_EQ(read, sizeof(reply));
  third.join();
  EXPECT_EQ(third_result.load(), 1);
  EXPECT_TRUE(TransactNamedPipe(held[1].get(), &ping, sizeof(ping), &reply, sizeof(reply), &read,
                                nullptr));
}

// The service threads fall back to opening the client with the client's own rights
// when their own are refused.
ScopedHandle* g_prepared_process = nullptr;
std::atomic<int> g_open_calls{0};
std::atomic<int> g_open_calls_impersonating{0};
std::atomic<bool> g_open_while_impersonating_succeeds{true};

bool IsImpersonating() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
  ScopedHandle owned(token);
  return true;
}

HANDLE WINAPI OpenProcessOnlyWhenImpersonating(DWORD access, BOOL inherit, DWORD process_id) {
  ++g_open_calls;
  if (!IsImpersonating()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  ++g_open_calls_impersonating;
  if (!g_open_while_impersonating_succeeds) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // A copy of a handle opened beforehand: the identification-level token a client
  // grants cannot itself be used to open objects.
  HANDLE out = nullptr;
  DuplicateHandle(GetCurrentProcess(), g_prepared_process->get(), GetCurrentProcess(), &out, 0,
                  FALSE, DUPLICATE_SAME_ACCESS);
  return out;
}

class OpenProcessSeam {
 public:
  OpenProcessSeam() { SetOpenProcessForTesting(&OpenProcessOnlyWhenImpersonating); }
  ~OpenProcessSeam() { SetOpenProcessForTesting(nullptr); }
};

TEST(ExceptionHandlerServerTest, ImpersonationFallbackOpensClient) {
  struct Case {
    const char* name;
    bool open_while_impersonating_succeeds;
    bool expect_registered;
  } cases[] = {
      {"second open succeeds", true, true},
      {"both opens fail", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDelegate delegate;
    ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
    ASSERT_TRUE(server.Start());
    // The client's pid is known only once it runs; its registration is what the seam
    // answers, with a handle to this client opened here.
    auto child = kestrel_test::SpawnChild(
        "RegistrationClient", {L"--pipe=" + server.pipe_name(), L"--action=dump"},
        {.suspended = true});
    ASSERT_TRUE(child);
    ScopedHandle prepared(OpenProcess(0x1F0FFF, FALSE, child->pid()));
    ASSERT_TRUE(prepared.is_valid());
    g_prepared_process = &prepared;
    g_open_calls = 0;
    g_open_calls_impersonating = 0;
    g_open_while_impersonating_succeeds = c.open_while_impersonating_succeeds;
    OpenProcessSeam seam;
    ASSERT_NE(ResumeThread(child->thread()), static_cast<DWORD>(-1));
    std::optional<uint32_t> exit_code = child->WaitForExit(30000);
    EXPECT_EQ(exit_code, std::optional<uint32_t>(c.expect_registered ? kChildOk
                                                                     : kChildRegisterFailed));
    EXPECT_EQ(g_open_calls.load(), 2);
    EXPECT_EQ(g_open_calls_impersonating.load(), 1);
    EXPECT_EQ(delegate.calls().size(), c.expect_registered ? 1u : 0u);
    // The service thread reverted: this process's own work is not done as the client.
    EXPECT_TRUE(Ping(server.pipe_name()));
  }
}

BOOL WINAPI FailingGetNamedPipeClientProcessId(HANDLE, PULONG) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// A sender whose identity cannot be checked is not registered.
TEST(ExceptionHandlerServerTest, UnverifiableSenderIsRefused) {
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());
  SetGetNamedPipeClientProcessIdForTesting(&FailingGetNamedPipeClientProcessId);
  static ClientHandoff handoff;
  const uint64_t address = reinterpret_cast<uintptr_t>(&handoff);
  RegistrationReply reply;
  EXPECT_FALSE(SendToHandlerServer(
      server.pipe_name(), HandlerRequest::Register(GetCurrentProcessId(), address, address, address),
      &reply));
  SetGetNamedPipeClientProcessIdForTesting(nullptr);
  EXPECT_EQ(server.server().ClientCountForTesting(), 0u);
  EXPECT_TRUE(SendToHandlerServer(
      server.pipe_name(), HandlerRequest::Register(GetCurrentProcessId(), address, address, address),
      &reply));
  EXPECT_EQ(server.server().ClientCountForTesting(), 1u);
}

// Callbacks of one client never overlap: dump requests set in quick succession are
// served one after the other.
TEST(ExceptionHandlerServerTest, CallbacksOfOneClientAreSerialised) {
  class OverlapDelegate : public ExceptionHandlerServer::Delegate {
   public:
    uint32_t OnClientException(HANDLE, uint64_t, uint64_t) override {
      int now = ++inside_;
      int seen = max_inside_.load();
      while (now > seen && !max_inside_.compare_exchange_weak(seen, now)) {
      }
      Sleep(100);
      --inside_;
      ++calls_;
      return 0;
    }
    std::atomic<int> inside_{0};
    std::atomic<int> max_inside_{0};
    std::atomic<int> calls_{0};
  } delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());
  static ClientHandoff handoff;
  const uint64_t address = reinterpret_cast<uintptr_t>(&handoff);
  RegistrationReply reply;
  ASSERT_TRUE(SendToHandlerServer(
      server.pipe_name(), HandlerRequest::Register(GetCurrentProcessId(), address, address, address),
      &reply));
  // This process is the client here, so the handles are valid in it.
  ScopedHandle crash(reinterpret_cast<HANDLE>(uintptr_t{reply.request_crash_dump_event}));
  ScopedHandle dump(reinterpret_cast<HANDLE>(uintptr_t{reply.request_non_crash_dump_event}));
  ScopedHandle done(reinterpret_cast<HANDLE>(uintptr_t{reply.non_crash_dump_completed_event}));
  // The first request's callback runs (for 100 ms); two more requests come meanwhile.
  ASSERT_TRUE(SetEvent(dump.get()));
  ASSERT_TRUE(Eventually([&] { return delegate.inside_.load() + delegate.calls_.load() >= 1; }));
  ASSERT_TRUE(SetEvent(dump.get()));
  ASSERT_TRUE(SetEvent(dump.get()));
  ASSERT_TRUE(Eventually([&] { return delegate.calls_.load() >= 2; }));
  EXPECT_EQ(WaitForSingleObject(done.get(), 5000), WAIT_OBJECT_0);
  EXPECT_EQ(delegate.max_inside_.load(), 1);
}

// The server flushes its answer before it hangs up: a client that reads in a call of
// its own after writing gets every answer, pings and registrations alike.
TEST(ExceptionHandlerServerTest, ClientReadingInASeparateCallGetsEveryAnswer) {
  constexpr int kPings = 200;
  constexpr int kRegistrations = 8;
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());
  auto child = kestrel_test::SpawnChild(
      "SplitCallsClient",
      {server.pipe_name(), std::to_wstring(kPings), std::to_wstring(kRegistrations)});
  ASSERT_TRUE(child);
  // The exit code counts the lost answers.
  EXPECT_EQ(child->WaitForExit(120000), std::optional<uint32_t>(0u));
  EXPECT_TRUE(Eventually([&] { return server.server().ClientCountForTesting() == 0; }));
  EXPECT_TRUE(Ping(server.pipe_name()));
}

}  // namespace
}  // namespace test
}  // namespace faultbay
