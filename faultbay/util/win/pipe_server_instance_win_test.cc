// PipeServerInstance on real message-mode pipes, opened both for overlapped and for
// synchronous I/O: connect, read and write complete; a silent client times out; the
// stop event ends every wait; the instance serves the next client afterwards.
#include "faultbay/util/win/pipe_server_instance_win.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/win/scoped_handle_win.h"
#include "faultbay/util/secure_random_win.h"
#include "test/pipe_client_win.h"

namespace faultbay {
namespace {

using base::win::ScopedHandle;
using Result = PipeServerInstance::Result;

struct Mode {
  const char* name;
  bool overlapped;
};
constexpr Mode kModes[] = {{"overlapped instance", true}, {"synchronous instance", false}};

std::wstring UniquePipeName() {
  uint64_t random = 0;
  SecureRandomBytes(&random, sizeof(random));
  return L"\\\\.\\pipe\\faultbay_instance_test_" + std::to_wstring(GetCurrentProcessId()) +
         L"_" + std::to_wstring(random);
}

uint64_t NowMs() { return GetTickCount64(); }

// One pipe of the handler's shape, with its server end in a PipeServerInstance.
class TestPipe {
 public:
  explicit TestPipe(bool overlapped) : name_(UniquePipeName()) {
    stop_.Set(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle pipe(CreateNamedPipeW(
        name_.c_str(), PIPE_ACCESS_DUPLEX | (overlapped ? FILE_FLAG_OVERLAPPED : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 2, 512, 512, 0, nullptr));
    if (pipe.is_valid()) instance_.emplace(std::move(pipe), stop_.get());
  }
  bool ok() const { return stop_.is_valid() && instance_.has_value(); }
  PipeServerInstance& instance() { return *instance_; }
  void Stop() { SetEvent(stop_.get()); }

  // Waits, as real clients do, while the instance is not listening.
  ScopedHandle ConnectClient() {
    ScopedHandle client = kestrel_test::ConnectToPipe(name_);
    EXPECT_TRUE(client.is_valid()) << GetLastError();
    return client;
  }

 private:
  std::wstring name_;
  ScopedHandle stop_;
  std::optional<PipeServerInstance> instance_;
};

// A client end whose server has disconnected it can no longer even peek.
bool IsDroppedByServer(HANDLE client) {
  DWORD available = 0;
  return !PeekNamedPipe(client, nullptr, 0, nullptr, &available, nullptr);
}

TEST(PipeServerInstanceTest, ReportsTheModeTheInstanceWasOpenedIn) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    TestPipe pipe(mode.overlapped);
    ASSERT_TRUE(pipe.ok());
    EXPECT_EQ(pipe.instance().overlapped(), mode.overlapped);
    EXPECT_EQ(PipeServerInstance::IsOverlappedHandle(pipe.instance().pipe()),
              std::optional<bool>(mode.overlapped));
  }
}

// Connect waits for a client; the request is read and the answer reaches the client.
TEST(PipeServerInstanceTest, ServesOneExchange) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    TestPipe pipe(mode.overlapped);
    ASSERT_TRUE(pipe.ok());
    ScopedHandle client;
    // The client comes 200 ms from now; the time is taken first, so the lower bound
    // holds however the two threads are scheduled.
    uint64_t start = NowMs();
    std::thread connector([&] {
      Sleep(200);
      client = pipe.ConnectClient();
    });
    EXPECT_EQ(pipe.instance().Connect(), Result::kOk);
    EXPECT_GE(NowMs() - start, 150u) << "Connect returned before any client came";
    connector.join();
    ASSERT_TRUE(client.is_valid());

    const char request[36] = "request";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client.get(), request, sizeof(request), &written, nullptr));
    char buffer[36] = {};
    DWORD read = 0;
    EXPECT_EQ(pipe.instance().Read(buffer, sizeof(buffer), &read, 5000), Result::kOk);
    EXPECT_EQ(read, sizeof(request));
    EXPECT_EQ(memcmp(buffer, request, sizeof(request)), 0);

    const char answer[12] = "answer";
    EXPECT_EQ(pipe.instance().Write(answer, sizeof(answer), 5000), Result::kOk);
    char received[64] = {};
    ASSERT_TRUE(ReadFile(client.get(), received, sizeof(received), &read, nullptr));
    EXPECT_EQ(read, sizeof(answer));
    EXPECT_STREQ(received, "answer");
  }
}

// A client that connects and sends nothing costs one time-out, and afterwards the
// instance serves the next client; a client that sends within the time-out is read.
TEST(PipeServerInstanceTest, SilentClientTimesOutAndInstanceServesTheNext) {
  constexpr DWORD kTimeoutMs = 400;
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    TestPipe pipe(mode.overlapped);
    ASSERT_TRUE(pipe.ok());
    ScopedHandle silent = pipe.ConnectClient();
    ASSERT_TRUE(silent.is_valid());
    ASSERT_EQ(pipe.instance().Connect(), Result::kOk);
    char buffer[36];
    DWORD read = 7;
    uint64_t start = NowMs();
    EXPECT_EQ(pipe.instance().Read(buffer, sizeof(buffer), &read, kTimeoutMs),
              Result::kTimedOut);
    uint64_t elapsed = NowMs() - start;
    EXPECT_GE(elapsed + 20, kTimeoutMs);  // tick granularity
    EXPECT_LT(elapsed, kTimeoutMs + 3000);
    EXPECT_EQ(read, 0u);
    pipe.instance().Disconnect();
    EXPECT_TRUE(IsDroppedByServer(silent.get()));

    ScopedHandle slow;
    std::thread late_writer([&] {
      slow = pipe.ConnectClient();
      Sleep(kTimeoutMs / 3);
      const char request[36] = "late but in time";
      DWORD written = 0;
      EXPECT_TRUE(WriteFile(slow.get(), request, sizeof(request), &written, nullptr));
    });
    EXPECT_EQ(pipe.instance().Connect(), Result::kOk);
    EXPECT_EQ(pipe.instance().Read(buffer, sizeof(buffer), &read, kTimeoutMs), Result::kOk);
    late_writer.join();
    EXPECT_EQ(read, 36u);
    EXPECT_STREQ(buffer, "late but in time");
  }
}

// Short time-outs one after the other: each cancellation lands on its own call, none
// is lost before the call starts, and none hits the next call.
TEST(PipeServerInstanceTest, RepeatedShortTimeOutsEachEndTheirRead) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    TestPipe pipe(mode.overlapped);
    ASSERT_TRUE(pipe.ok());
    ScopedHandle client = pipe.ConnectClient();
    ASSERT_TRUE(client.is_valid());
    ASSERT_EQ(pipe.instance().Connect(), Result::kOk);
    char buffer[36];
    DWORD read = 0;
    for (DWORD timeout_ms : {1u, 5u, 0u, 20u, 1u, 10u, 1u, 2u}) {
      SCOPED_TRACE(timeout_ms);
      EXPECT_EQ(pipe.instance().Read(buffer, sizeof(buffer), &read, timeout_ms),
                Result::kTimedOut);
    }
    // The connection is intact: a message sent now is read whole.
    const char request[36] = "after the time-outs";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client.get(), request, sizeof(request), &written, nullptr));
    EXPECT_EQ(pipe.instance().Read(buffer, sizeof(buffer), &read, 5000), Result::kOk);
    EXPECT_EQ(read, 36u);
    EXPECT_STREQ(buffer, "after the time-outs");
  }
}

// A cancellation that arrives after a synchronous call was made cancellable but
// before the call started is lost; it must be repeated until the call ends. The hook
// says when a thread is in that gap and holds it there for longer than the time-out,
// or until the test has stopped the pipe.
HANDLE g_in_the_gap = nullptr;  // auto-reset: set by the hook
HANDLE g_stopped = nullptr;     // manual reset: set by the test once it stopped the pipe

void PauseBeforeTheCall() {
  SetEvent(g_in_the_gap);
  WaitForSingleObject(g_stopped, 150);
}

class ScopedSynchronousCallHook {
 public:
  ScopedSynchronousCallHook()
      : in_the_gap_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        stopped_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    g_in_the_gap = in_the_gap_.get();
    g_stopped = stopped_.get();
    PipeServerInstance::SetSynchronousCallHookForTesting(&PauseBeforeTheCall);
  }
  ~ScopedSynchronousCallHook() {
    PipeServerInstance::SetSynchronousCallHookForTesting(nullptr);
    g_in_the_gap = nullptr;
    g_stopped = nullptr;
  }
  bool ok() const { return in_the_gap_.is_valid() && stopped_.is_valid(); }
  // Forgets earlier calls' passes through the gap.
  void Reset() {
    ResetEvent(in_the_gap_.get());
    ResetEvent(stopped_.get());
  }
  // Waits until a thread is in the gap; false after `timeout_ms`.
  bool WaitUntilInTheGap(DWORD timeout_ms) {
    return WaitForSingleObject(in_the_gap_.get(), timeout_ms) == WAIT_OBJECT_0;
  }
  void Stopped() { SetEvent(stopped_.get()); }

 private:
  ScopedHandle in_the_gap_;
  ScopedHandle stopped_;
};

TEST(PipeServerInstanceTest, CancellationBeforeTheCallStartsIsRepeated) {
  ScopedSynchronousCallHook hook;
  ASSERT_TRUE(hook.ok());
  struct Case {
    const char* name;
    bool stop;  // else the time-out
  } cases[] = {{"time-out", false}, {"stop", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPipe pipe(/*overlapped=*/false);
    ASSERT_TRUE(pipe.ok());
    ScopedHandle client = pipe.ConnectClient();
    ASSERT_TRUE(client.is_valid());
    // Connect is a hooked call too: the client is already there, so it returns at once.
    ASSERT_EQ(pipe.instance().Connect(), Result::kOk);
    hook.Reset();
    bool stopped_in_the_gap = false;
    std::thread stopper([&] {
      if (!c.stop) return;
      // The stop arrives while the read is in the gap, before its call.
      stopped_in_the_gap = hook.WaitUntilInTheGap(30000);
      pipe.Stop();
      hook.Stopped();
    });
    char buffer[36];
    DWORD read = 0;
    uint64_t start = NowMs();
    EXPECT_EQ(pipe.instance().Read(buffer, sizeof(buffer), &read, c.stop ? 60000 : 20),
              c.stop ? Result::kStopped : Result::kTimedOut);
    EXPECT_LT(NowMs() - start, 5000u);
    stopper.join();
    if (c.stop) {
      EXPECT_TRUE(stopped_in_the_gap);
    }
  }
}

// The stop event ends a wait for a client, a wait for a request and a wait for the
// client to make room for an answer, long before their time-outs; once it is set,
// nothing waits at all.
TEST(PipeServerInstanceTest, StopEventEndsEveryWait) {
  enum class Wait { kConnect, kRead, kWrite };
  struct Case {
    const char* name;
    Wait wait;
  } cases[] = {
      {"waiting for a client", Wait::kConnect},
      {"waiting for a request", Wait::kRead},
      {"waiting for the client to read", Wait::kWrite},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
      TestPipe pipe(mode.overlapped);
      ASSERT_TRUE(pipe.ok());
      ScopedHandle client;
      if (c.wait != Wait::kConnect) {
        client = pipe.ConnectClient();
        ASSERT_TRUE(client.is_valid());
        ASSERT_EQ(pipe.instance().Connect(), Result::kOk);
      }
      // More than the 512-byte buffer: the write waits until the client reads.
      std::string big(600, 'x');
      // The stop comes 300 ms from now; the time is taken first, so the lower bound
      // holds however the two threads are scheduled.
      uint64_t start = NowMs();
      std::thread stopper([&] {
        Sleep(300);
        pipe.Stop();
      });
      char buffer[36];
      DWORD read = 0;
      Result result = Result::kOk;
      switch (c.wait) {
        case Wait::kConnect:
          result = pipe.instance().Connect();
          break;
        case Wait::kRead:
          result = pipe.instance().Read(buffer, sizeof(buffer), &read, 60000);
          break;
        case Wait::kWrite:
          result = pipe.instance().Write(big.data(), static_cast<DWORD>(big.size()), 60000);
          break;
      }
      uint64_t elapsed = NowMs() - start;
      stopper.join();
      EXPECT_EQ(result, Result::kStopped);
      EXPECT_GE(elapsed, 250u);
      EXPECT_LT(elapsed, 5000u);

      // Already stopped: every operation returns at once.
      start = NowMs();
      EXPECT_EQ(pipe.instance().Connect(), Result::kStopped);
      EXPECT_EQ(pipe.instance().Read(buffer, sizeof(buffer), &read, 60000), Result::kStopped);
      EXPECT_EQ(pipe.instance().Write("x", 1, 60000), Result::kStopped);
      EXPECT_LT(NowMs() - start, 1000u);
    }
  }
}

// A client that stops reading makes the answer time out instead of blocking.
TEST(PipeServerInstanceTest, WriteToClientThatDoesNotReadTimesOut) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    TestPipe pipe(mode.overlapped);
    ASSERT_TRUE(pipe.ok());
    ScopedHandle client = pipe.ConnectClient();
    ASSERT_TRUE(client.is_valid());
    ASSERT_EQ(pipe.instance().Connect(), Result::kOk);
    std::string big(600, 'x');
    uint64_t start = NowMs();
    EXPECT_EQ(pipe.instance().Write(big.data(), static_cast<DWORD>(big.size()), 300),
              Result::kTimedOut);
    EXPECT_LT(NowMs() - start, 3300u);
    pipe.instance().Disconnect();
    EXPECT_TRUE(IsDroppedByServer(client.get()));
  }
}

// What a broken client leaves: a message too long for the buffer, or a client that
// has gone. Both fail at once, without waiting for the time-out.
TEST(PipeServerInstanceTest, LongMessageAndVanishedClientFail) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    {
      TestPipe pipe(mode.overlapped);
      ASSERT_TRUE(pipe.ok());
      ScopedHandle client = pipe.ConnectClient();
      ASSERT_TRUE(client.is_valid());
      ASSERT_EQ(pipe.instance().Connect(), Result::kOk);
      char message[44] = {};
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(client.get(), message, sizeof(message), &written, nullptr));
      char buffer[36];
      DWORD read = 0;
      uint64_t start = NowMs();
      EXPECT_EQ(pipe.instance().Read(buffer, sizeof(buffer), &read, 60000), Result::kFailed);
      EXPECT_EQ(read, 36u) << "the part that fitted";
      EXPECT_LT(NowMs() - start, 2000u);
    }
    {
      TestPipe pipe(mode.overlapped);
      ASSERT_TRUE(pipe.ok());
      ScopedHandle client = pipe.ConnectClient();
      ASSERT_TRUE(client.is_valid());
      ASSERT_EQ(pipe.instance().Connect(), Result::kOk);
      std::thread closer([&] {
        Sleep(200);
        client.Close();
      });
      char buffer[36];
      DWORD read = 0;
      uint64_t start = NowMs();
      EXPECT_EQ(pipe.instance().Read(buffer, sizeof(buffer), &read, 60000), Result::kFailed);
      EXPECT_LT(NowMs() - start, 5000u);
      closer.join();
    }
  }
}

}  // namespace
}  // namespace faultbay
