// The IPC channel between a broker (this test process, or a child acting as one) and
// real targets: children of the test executable, set up from the parent as a broker
// sets up a target (test/ipc_test_target_win.h), calling back through their shared
// section.
#include "sandbox/win/src/ipc/ipc_server_win.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/ipc/ipc_request.h"
#include "sandbox/win/src/ipc/ipc_router.h"
#include "sandbox/win/src/ipc/wait_pool_win.h"
#include "sandbox/win/src/target/ipc_client_win.h"
#include "sandbox/win/src/target/target_shared_memory_win.h"
#include "sandbox/win/src/target/target_variables_win.h"
#include "sandbox/win/src/test/ipc_test_target_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

using test::IpcTestTarget;
using test::StartIpcTarget;

constexpr uint32_t kChildTimeoutMs = 20000;
constexpr uint32_t kTestTag = static_cast<uint32_t>(IpcTag::kNtOpenThread);

// The broker side of tag 8 {uint32} for these tests: counts its calls and the calls
// whose value was not 21, answers extended[0] = 2 * value, and can block until an
// event is set. When the count of calls reaches `signal_at`, `reached` is set.
class TestDispatcher : public Dispatcher {
 public:
  TestDispatcher() { AddDefinition({IpcTag::kNtOpenThread, {kIpcParamUint32}, &Handle}); }

  std::atomic<int> calls{0};
  std::atomic<int> bad_calls{0};
  HANDLE block = nullptr;    // waited for (not owned) when set
  HANDLE reached = nullptr;  // set (not owned) when calls reaches signal_at
  int signal_at = 0;

 private:
  static bool Handle(Dispatcher* self, IpcInfo* info, const IpcParams& params) {
    auto* d = static_cast<TestDispatcher*>(self);
    const int n = ++d->calls;
    if (params.count != 1 || params.params[0].uint32_value != 21) ++d->bad_calls;
    info->answer.extended_count = 1;
    info->answer.extended[0] = uint64_t{params.params[0].uint32_value} * 2;
    if (d->reached && n == d->signal_at) SetEvent(d->reached);
    if (d->block) WaitForSingleObject(d->block, INFINITE);
    return true;
  }
};

// A router with the test dispatcher on tag 8.
struct TestBroker {
  TestBroker() {
    dispatcher = static_cast<TestDispatcher*>(
        router.AddDispatcher(std::make_unique<TestDispatcher>(), {IpcTag::kNtOpenThread}));
  }
  WaitPool pool;
  IpcRouter router;
  TestDispatcher* dispatcher;
};

// ---- Target side -------------------------------------------------------------------

// A request of the test tag with one uint32 parameter 21, as ForwardCall would build it.
void BuildTestRequest(uint8_t* b) {
  memset(b, 0, kIpcChannelSize);
  auto put = [b](uint32_t offset, uint32_t value) { memcpy(b + offset, &value, 4); };
  put(0, kTestTag);
  put(kParamCountOffset, 1);
  put(104, kIpcParamUint32);  // entry 0: type, offset, size
  put(108, 128);
  put(112, 4);
  put(120, 136);  // entry 1: the end offset
  put(128, 21);
}

struct MalformedCase {
  const char* name;
  void (*mutate)(uint8_t* b);
  uint32_t expected_outcome;
};

void Put(uint8_t* b, uint32_t offset, uint32_t value) { memcpy(b + offset, &value, 4); }

const MalformedCase kMalformedCases[] = {
    {"valid", [](uint8_t*) {}, kSandboxOk},
    {"end_offset_1025", [](uint8_t* b) { Put(b, 120, 1025); }, kSandboxIpcRequestInvalid},
    {"end_offset_before_data", [](uint8_t* b) { Put(b, 120, 124); }, kSandboxIpcRequestInvalid},
    {"type_0", [](uint8_t* b) { Put(b, 104, 0); }, kSandboxIpcRequestInvalid},
    {"type_5", [](uint8_t* b) { Put(b, 104, 5); }, kSandboxIpcRequestInvalid},
    {"type_6", [](uint8_t* b) { Put(b, 104, 6); }, kSandboxIpcRequestInvalid},
    {"type_0x80000002", [](uint8_t* b) { Put(b, 104, 0x80000002u); }, kSandboxIpcRequestInvalid},
    {"type_0xffffffff", [](uint8_t* b) { Put(b, 104, 0xFFFFFFFFu); }, kSandboxIpcRequestInvalid},
    {"count_10", [](uint8_t* b) { Put(b, kParamCountOffset, 10); }, kSandboxIpcRequestInvalid},
    {"data_inside_entry_table", [](uint8_t* b) { Put(b, 108, 112); }, kSandboxIpcRequestInvalid},
    {"size_wraps_around", [](uint8_t* b) { Put(b, 112, 0xFFFFFFF8u); }, kSandboxIpcRequestInvalid},
    {"uint32_of_size_8", [](uint8_t* b) { Put(b, 112, 8); }, kSandboxIpcRequestInvalid},
    {"unknown_tag", [](uint8_t* b) { Put(b, 0, 99); }, kSandboxIpcRequestInvalid},
    {"tag_without_rules", [](uint8_t* b) { Put(b, 0, 3); }, kSandboxIpcRequestInvalid},
    {"wrong_parameter_type", [](uint8_t* b) { Put(b, 104, kIpcParamPointer); },
     kSandboxIpcRequestInvalid},
};

// Exit codes of the target children beyond the call outcomes.
enum ChildExit : int {
  kChildOk = 0,
  kChildNoArea = 200,
  kChildNoChannel = 201,
  kChildWrongAnswer = 202,
  kChildBadArgs = 203,
  kChildChannelError = 204,
  kChildWrongState = 205,
};

KESTREL_CHILD_MAIN(IpcPing1Child) {
  void* area = TargetIpcArea();
  if (!area) return kChildNoArea;
  const uint64_t before = GetTickCount();
  const IpcArg arg = IpcArg::Uint32(21);
  IpcAnswer answer = {};
  const SandboxResult r = ForwardCall(area, IpcTag::kPing1, &arg, 1, &answer);
  const uint64_t after = GetTickCount();
  if (r != kSandboxOk) return r;
  if (answer.outcome != 0 || answer.extended_count != 2 || answer.extended[1] != 42 ||
      answer.extended[0] < before || answer.extended[0] > after) {
    return kChildWrongAnswer;
  }
  return kChildOk;
}

KESTREL_CHILD_MAIN(IpcPing2Child) {
  void* area = TargetIpcArea();
  if (!area) return kChildNoArea;
  uint32_t four = 7;
  IpcArg arg = IpcArg::InOut(&four, sizeof(four));
  IpcAnswer answer = {};
  SandboxResult r = ForwardCall(area, IpcTag::kPing2, &arg, 1, &answer);
  if (r != kSandboxOk) return r;
  if (four != 21) return kChildWrongAnswer;
  // Any other size is refused, and the caller's bytes stay as they were.
  uint64_t eight = 7;
  arg = IpcArg::InOut(&eight, sizeof(eight));
  r = ForwardCall(area, IpcTag::kPing2, &arg, 1, &answer);
  if (r != kSandboxIpcHandlerRefused || eight != 7) return kChildWrongAnswer;
  return kChildOk;
}

// Sends one raw request (kMalformedCases[args[0]]) and exits with its outcome.
KESTREL_CHILD_MAIN(IpcRawRequestChild) {
  if (args.size() != 1) return kChildBadArgs;
  const MalformedCase* c = nullptr;
  for (const auto& m : kMalformedCases) {
    if (std::wstring(m.name, m.name + strlen(m.name)) == args[0]) c = &m;
  }
  void* area = TargetIpcArea();
  if (!c) return kChildBadArgs;
  if (!area) return kChildNoArea;
  IpcClient client(area);
  uint8_t* buffer = client.AcquireChannel();
  if (!buffer) return kChildNoChannel;
  uint8_t request[kIpcChannelSize];
  BuildTestRequest(request);
  c->mutate(request);
  memcpy(buffer, request, sizeof(request));
  IpcAnswer answer = {};
  const SandboxResult r = client.ExchangeOnChannel(buffer, &answer);
  client.ReleaseChannel(buffer);
  if (r == kSandboxOk && answer.extended[0] != 42) return kChildWrongAnswer;
  return r;
}

// Sends the test request again and again on one channel while a second thread flips
// the parameter count between 1 and 9. Every answer must be either a correct one
// (the broker saw count 1 throughout) or 5.
KESTREL_CHILD_MAIN(IpcRaceChild) {
  void* area = TargetIpcArea();
  if (!area) return kChildNoArea;
  IpcClient client(area);
  uint8_t* buffer = client.AcquireChannel();
  if (!buffer) return kChildNoChannel;
  const int index = client.ChannelIndex(buffer);
  auto* control = &static_cast<ChannelControlBlock*>(area)->channels[index];
  uint8_t request[kIpcChannelSize];
  BuildTestRequest(request);
  // Entry 9's end offset is 0, so count 9 never passes the first check by itself.
  memcpy(buffer, request, sizeof(request));
  std::atomic<bool> stop{false};
  auto* count = reinterpret_cast<volatile uint32_t*>(buffer + kParamCountOffset);
  std::thread flipper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      *count = 9;
      *count = 1;
    }
  });
  int result = kChildOk;
  for (int i = 0; i < 400 && result == kChildOk; ++i) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&control->state), kChannelBusy);
    IpcAnswer answer = {};
    const SandboxResult r = client.ExchangeOnChannel(buffer, &answer);
    if (r == kSandboxOk) {
      if (answer.extended[0] != 42) result = kChildWrongAnswer;
    } else if (r != kSandboxIpcRequestInvalid) {
      result = r == kSandboxIpcChannelError ? kChildChannelError : kChildWrongAnswer;
    }
  }
  stop = true;
  flipper.join();
  client.ReleaseChannel(buffer);
  return result;
}

// Random requests for tags nobody serves (half random bytes, half well-formed headers
// with random entries): every answer must be 5. Then a Ping1 must still work.
KESTREL_CHILD_MAIN(IpcFloodChild) {
  if (args.size() != 1) return kChildBadArgs;
  void* area = TargetIpcArea();
  if (!area) return kChildNoArea;
  std::mt19937 random(static_cast<uint32_t>(std::stoul(args[0])));
  const uint32_t unserved[] = {0, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 1000};
  IpcClient client(area);
  for (int i = 0; i < 1500; ++i) {
    uint8_t request[kIpcChannelSize];
    for (auto& byte : request) byte = static_cast<uint8_t>(random());
    uint32_t tag;
    memcpy(&tag, request, 4);
    if (tag == 1 || tag == 2 || tag == kTestTag) Put(request, 0, 99);
    if (i % 2) {
      const uint32_t count = random() % 10;
      Put(request, 0, unserved[random() % std::size(unserved)]);
      Put(request, 4, random() % 2);
      Put(request, kParamCountOffset, count);
      for (uint32_t e = 0; e <= count; ++e) {
        Put(request, 104 + 12 * e, random() % 8);
        Put(request, 108 + 12 * e, random() % 1100);
        Put(request, 112 + 12 * e, random() % 600);
      }
    }
    uint8_t* buffer = client.AcquireChannel();
    if (!buffer) return kChildNoChannel;
    memcpy(buffer, request, sizeof(request));
    IpcAnswer answer = {};
    const SandboxResult r = client.ExchangeOnChannel(buffer, &answer);
    if (r == kSandboxIpcChannelError) return kChildChannelError;
    client.ReleaseChannel(buffer);
    if (r != kSandboxIpcRequestInvalid) return kChildWrongAnswer;
  }
  const IpcArg arg = IpcArg::Uint32(21);
  IpcAnswer answer = {};
  if (ForwardCall(area, IpcTag::kPing1, &arg, 1, &answer) != kSandboxOk ||
      answer.extended[1] != 42) {
    return kChildWrongAnswer;
  }
  return kChildOk;
}

// Eight calls of the test tag from eight threads. The first seven take all channels;
// once they are all taken the eighth starts (after setting the event named args[0])
// and must wait for a free channel.
KESTREL_CHILD_MAIN(IpcConcurrentChild) {
  if (args.size() != 1) return kChildBadArgs;
  void* area = TargetIpcArea();
  if (!area) return kChildNoArea;
  base::win::ScopedHandle eighth(OpenEventW(EVENT_MODIFY_STATE, FALSE, args[0].c_str()));
  if (!eighth.is_valid()) return kChildBadArgs;
  auto* block = static_cast<ChannelControlBlock*>(area);
  const uint64_t channels = block->channel_count;
  std::atomic<int> failures{0};
  auto call = [&] {
    const IpcArg arg = IpcArg::Uint32(21);
    IpcAnswer answer = {};
    if (ForwardCall(area, IpcTag::kNtOpenThread, &arg, 1, &answer) != kSandboxOk ||
        answer.extended[0] != 42) {
      ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (uint64_t i = 0; i < channels; ++i) threads.emplace_back(call);
  // Polling with a deadline: every channel taken.
  const ULONGLONG deadline = GetTickCount64() + 10000;
  for (;;) {
    uint64_t taken = 0;
    for (uint64_t i = 0; i < channels; ++i) {
      taken += block->channels[i].state != kChannelFree;
    }
    if (taken == channels) break;
    if (GetTickCount64() > deadline) return kChildWrongState;
    SwitchToThread();
  }
  SetEvent(eighth.get());
  threads.emplace_back(call);
  for (auto& t : threads) t.join();
  return failures ? kChildWrongAnswer : kChildOk;
}

// ---- Parent side -------------------------------------------------------------------

TEST(IpcServerTest, Ping1AnswersTickCountAndTwiceTheValue) {
  TestBroker broker;
  auto target = StartIpcTarget("IpcPing1Child", {}, &broker.pool, &broker.router);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->child.WaitForExit(kChildTimeoutMs), uint32_t{kChildOk});
}

TEST(IpcServerTest, Ping2TriplesAFourByteInOutBufferAndRefusesOtherSizes) {
  TestBroker broker;
  auto target = StartIpcTarget("IpcPing2Child", {}, &broker.pool, &broker.router);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->child.WaitForExit(kChildTimeoutMs), uint32_t{kChildOk});
}

TEST(IpcServerTest, MalformedRequestsAreRefusedBeforeAnyHandler) {
  for (const MalformedCase& c : kMalformedCases) {
    SCOPED_TRACE(c.name);
    TestBroker broker;
    const std::string name = c.name;
    auto target = StartIpcTarget("IpcRawRequestChild", {std::wstring(name.begin(), name.end())},
                                 &broker.pool, &broker.router);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->child.WaitForExit(kChildTimeoutMs), c.expected_outcome);
    EXPECT_EQ(broker.dispatcher->calls.load(), c.expected_outcome == kSandboxOk ? 1 : 0);
    EXPECT_EQ(broker.dispatcher->bad_calls.load(), 0);
  }
}

TEST(IpcServerTest, ParameterCountChangedDuringValidationNeverReachesAHandler) {
  TestBroker broker;
  auto target = StartIpcTarget("IpcRaceChild", {}, &broker.pool, &broker.router);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->child.WaitForExit(60000), uint32_t{kChildOk});
  EXPECT_EQ(broker.dispatcher->bad_calls.load(), 0);
  RecordProperty("handler_calls", broker.dispatcher->calls.load());
}

TEST(IpcServerTest, RandomRequestsGetFiveAndTheBrokerKeepsServing) {
  TestBroker broker;
  auto target = StartIpcTarget("IpcFloodChild", {L"20261221"}, &broker.pool, &broker.router);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->child.WaitForExit(60000), uint32_t{kChildOk});
  EXPECT_EQ(broker.dispatcher->calls.load(), 0);
}

TEST(IpcServerTest, SevenCallsInFlightAndTheEighthWaitsForAFreeChannel) {
  TestBroker broker;
  base::win::ScopedHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  base::win::ScopedHandle seven(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  base::win::ScopedHandle all_eight(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const std::wstring eighth_name =
      L"kestrel_ipc_eighth_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
      std::to_wstring(GetTickCount64());
  base::win::ScopedHandle eighth(CreateEventW(nullptr, TRUE, FALSE, eighth_name.c_str()));
  ASSERT_TRUE(release.is_valid() && seven.is_valid() && all_eight.is_valid() &&
              eighth.is_valid());
  broker.dispatcher->block = release.get();
  broker.dispatcher->reached = seven.get();
  broker.dispatcher->signal_at = 7;
  auto target =
      StartIpcTarget("IpcConcurrentChild", {eighth_name}, &broker.pool, &broker.router);
  ASSERT_TRUE(target);
  ASSERT_EQ(target->server->channel_count(), 7u);
  // All seven handlers run at once, each holding its channel.
  ASSERT_EQ(WaitForSingleObject(seven.get(), kChildTimeoutMs), WAIT_OBJECT_0);
  auto* block = reinterpret_cast<volatile ChannelControlBlock*>(target->server->ipc_area());
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(block->channels[i].state, uint32_t{kChannelAcknowledged});
  }
  // The eighth call has started; with no free channel it cannot reach the broker.
  ASSERT_EQ(WaitForSingleObject(eighth.get(), kChildTimeoutMs), WAIT_OBJECT_0);
  EXPECT_EQ(target->child.WaitForExit(300), std::nullopt);
  EXPECT_EQ(broker.dispatcher->calls.load(), 7);
  SetEvent(release.get());
  EXPECT_EQ(target->child.WaitForExit(kChildTimeoutMs), uint32_t{kChildOk});
  EXPECT_EQ(broker.dispatcher->calls.load(), 8);
  EXPECT_EQ(broker.dispatcher->bad_calls.load(), 0);
}

}  // namespace
}  // namespace sandbox
