// The limits ForwardCall applies while it builds a request, against a server in this
// same process (its events and mutex duplicated into this process): what is refused
// before anything is sent, and what still fits.
#include "sandbox/win/src/target/ipc_client_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/ipc/ipc_router.h"
#include "sandbox/win/src/ipc/ipc_server_win.h"
#include "sandbox/win/src/ipc/wait_pool_win.h"
#include "sandbox/win/src/platform/system_functions_win.h"

namespace sandbox {
namespace {

// Tag 4 with one string, and tag 4 with nine in-out buffers: records what arrived.
class Recorder : public Dispatcher {
 public:
  Recorder() {
    AddDefinition({IpcTag::kNtOpenFile, {kIpcParamWString}, &OnString});
    AddDefinition({IpcTag::kNtOpenFile,
                   {kIpcParamInOut, kIpcParamInOut, kIpcParamInOut, kIpcParamInOut,
                    kIpcParamInOut, kIpcParamInOut, kIpcParamInOut, kIpcParamInOut,
                    kIpcParamInOut},
                   &OnBuffers});
  }
  std::atomic<int> calls{0};
  size_t last_length = 0;

 private:
  static bool OnString(Dispatcher* self, IpcInfo*, const IpcParams& params) {
    auto* r = static_cast<Recorder*>(self);
    r->last_length = params.params[0].string.size();
    ++r->calls;
    return params.params[0].string == std::wstring(r->last_length, L'x');
  }
  static bool OnBuffers(Dispatcher* self, IpcInfo*, const IpcParams& params) {
    auto* r = static_cast<Recorder*>(self);
    ++r->calls;
    for (uint32_t i = 0; i < params.count; ++i) params.params[i].in_out[0] = static_cast<uint8_t>(i + 1);
    return true;
  }
};

class IpcClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ResolveSystemFunctions());
    recorder_ = static_cast<Recorder*>(
        router_.AddDispatcher(std::make_unique<Recorder>(), {IpcTag::kNtOpenFile}));
    section_.Set(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
                                    0, kIpcAreaSize, nullptr));
    base::win::ScopedMappedView view(
        MapViewOfFile(section_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_TRUE(view.is_valid());
    server_ = std::make_unique<IpcServer>(&pool_, &router_, GetCurrentProcess(),
                                          GetCurrentProcessId());
    ASSERT_EQ(server_->Start(std::move(view), kIpcAreaSize, kIpcChannelSize), kSandboxOk);
    // The area through the server's own view; as a target sees its own.
    area_ = const_cast<uint8_t*>(server_->ipc_area());
  }

  bool AllChannelsFree() const {
    auto* block = reinterpret_cast<const ChannelControlBlock*>(area_);
    for (uint64_t i = 0; i < block->channel_count; ++i) {
      if (block->channels[i].state != kChannelFree) return false;
    }
    return true;
  }

  WaitPool pool_;
  IpcRouter router_;
  Recorder* recorder_ = nullptr;
  base::win::ScopedHandle section_;
  std::unique_ptr<IpcServer> server_;
  uint8_t* area_ = nullptr;
};

TEST_F(IpcClientTest, StringLimit) {
  struct Case {
    size_t characters;
    SandboxResult expected;
  } cases[] = {{0, kSandboxOk}, {1, kSandboxOk}, {412, kSandboxOk}, {413, kSandboxIpcSetupFailed},
               {5000, kSandboxIpcSetupFailed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.characters);
    const int before = recorder_->calls.load();
    const std::wstring name(c.characters, L'x');
    const IpcArg arg = IpcArg::WString(name.data(), name.size());
    IpcAnswer answer = {};
    EXPECT_EQ(ForwardCall(area_, IpcTag::kNtOpenFile, &arg, 1, &answer), c.expected);
    EXPECT_EQ(recorder_->calls.load() - before, c.expected == kSandboxOk ? 1 : 0);
    if (c.expected == kSandboxOk) {
      EXPECT_EQ(recorder_->last_length, c.characters);
    }
    EXPECT_TRUE(AllChannelsFree());
  }
}

TEST_F(IpcClientTest, NextOffsetLimitAndParameterCount) {
  // Nine in-out buffers: data starts at 104 + 12 * 10 = 224 and each takes its size
  // rounded up to 8. After eight of 88 bytes the ninth starts at 928: with 88 bytes
  // the next offset is 1016; with 89, or with 92 (data ending at 1020), it is 1024.
  struct Case {
    const char* name;
    uint32_t last_size;
    SandboxResult expected;
  } cases[] = {{"next_offset_1016", 88, kSandboxOk},
               {"next_offset_1024", 89, kSandboxIpcSetupFailed},
               {"data_ends_at_1020", 92, kSandboxIpcSetupFailed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> buffers(9, std::vector<uint8_t>(88, 0));
    buffers[8].resize(c.last_size);
    std::vector<IpcArg> args;
    for (auto& b : buffers) args.push_back(IpcArg::InOut(b.data(), static_cast<uint32_t>(b.size())));
    const int before = recorder_->calls.load();
    IpcAnswer answer = {};
    EXPECT_EQ(ForwardCall(area_, IpcTag::kNtOpenFile, args.data(), 9, &answer), c.expected);
    EXPECT_EQ(recorder_->calls.load() - before, c.expected == kSandboxOk ? 1 : 0);
    // What the handler wrote comes back into the caller's buffers.
    for (uint32_t i = 0; i < 9; ++i) {
      EXPECT_EQ(buffers[i][0], c.expected == kSandboxOk ? i + 1 : 0u);
    }
    EXPECT_TRUE(AllChannelsFree());
  }
  std::vector<IpcArg> ten(10, IpcArg::Uint32(1));
  IpcAnswer answer = {};
  EXPECT_EQ(ForwardCall(area_, IpcTag::kNtOpenFile, ten.data(), 10, &answer),
            kSandboxIpcSetupFailed);
}

TEST_F(IpcClientTest, NoChannelWhenAllAreBusyAndTheBrokerIsKnownDead) {
  auto* block = reinterpret_cast<ChannelControlBlock*>(area_);
  IpcClient client(area_);
  std::vector<uint8_t*> taken;
  for (uint64_t i = 0; i < block->channel_count; ++i) {
    uint8_t* buffer = client.AcquireChannel();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(client.ChannelIndex(buffer), static_cast<int>(i));
    taken.push_back(buffer);
  }
  // With no mutex left the 50 ms wait fails at once instead of timing out.
  const uint64_t mutex = block->broker_alive_mutex;
  block->broker_alive_mutex = 0;
  EXPECT_EQ(client.AcquireChannel(), nullptr);
  const IpcArg arg = IpcArg::Uint32(21);
  IpcAnswer answer = {};
  EXPECT_EQ(ForwardCall(area_, IpcTag::kPing1, &arg, 1, &answer), kSandboxIpcSetupFailed);
  block->broker_alive_mutex = mutex;
  client.ReleaseChannel(taken[3]);
  EXPECT_EQ(ForwardCall(area_, IpcTag::kPing1, &arg, 1, &answer), kSandboxOk);
  EXPECT_EQ(answer.extended[1], 42u);
  EXPECT_EQ(client.ChannelIndex(taken[3] + 1), -1);
  EXPECT_EQ(client.ChannelIndex(area_), -1);
  for (uint8_t* b : taken) client.ReleaseChannel(b);
  EXPECT_TRUE(AllChannelsFree());
}

}  // namespace
}  // namespace sandbox
