// Setting up a target's shared section and IPC server: the layout the target sees, and
// the failure codes of each step that a test can reach.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_mapped_view_win.h"
#include "sandbox/win/src/ipc/ipc_channel_format.h"
#include "sandbox/win/src/ipc/ipc_router.h"
#include "sandbox/win/src/ipc/ipc_server_win.h"
#include "sandbox/win/src/ipc/shared_section_win.h"
#include "sandbox/win/src/ipc/wait_pool_win.h"
#include "sandbox/win/src/policy_engine/compiled_rules.h"
#include "sandbox/win/src/target/target_shared_memory_win.h"
#include "sandbox/win/src/target/target_variables_win.h"
#include "sandbox/win/src/test/ipc_test_target_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

enum LayoutExit : int {
  kLayoutOk = 0,
  kLayoutNotTarget = 220,
  kLayoutSizes = 221,
  kLayoutNoView = 222,
  kLayoutChannels = 223,
  kLayoutRules = 224,
  kLayoutDelegate = 225,
  kLayoutSameView = 226,
};

// Checks what the broker announced: args[0] is the expected delegate data.
KESTREL_CHILD_MAIN(IpcLayoutChild) {
  if (g_shared_section == 0) return kLayoutNotTarget;
  if (g_shared_ipc_size != kIpcAreaSize || g_shared_policy_size != kCompiledRulesSize ||
      g_shared_delegate_data_size != args[0].size()) {
    return kLayoutSizes;
  }
  auto* block = static_cast<ChannelControlBlock*>(TargetIpcArea());
  if (!block) return kLayoutNoView;
  if (TargetIpcArea() != block) return kLayoutSameView;
  if (block->channel_count != 7 || block->broker_alive_mutex == 0) return kLayoutChannels;
  for (uint64_t i = 0; i < 7; ++i) {
    const ChannelControl& c = block->channels[i];
    if (c.buffer_offset != 16 + 40 * 7 + 1024 * i || c.state != kChannelFree ||
        c.ping_event == 0 || c.pong_event == 0 || c.ping_event == c.pong_event) {
      return kLayoutChannels;
    }
  }
  const uint8_t* rules = TargetCompiledRules();
  if (rules != reinterpret_cast<uint8_t*>(block) + kIpcAreaSize) return kLayoutRules;
  CompiledRulesHeader header;
  memcpy(&header, rules, sizeof(header));
  if (header.data_size != kCompiledRulesDataSize) return kLayoutRules;
  for (uint64_t entry : header.entries) {
    if (entry != 0) return kLayoutRules;
  }
  size_t size = 0;
  const uint8_t* data = TargetDelegateData(&size);
  if (data != rules + kCompiledRulesSize || size != args[0].size()) return kLayoutDelegate;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != static_cast<uint8_t>(args[0][i])) return kLayoutDelegate;
  }
  return kLayoutOk;
}

KESTREL_CHILD_MAIN(IpcIdleChild) { return 0; }

TEST(IpcSetupTest, TargetSeesTheSectionLayout) {
  WaitPool pool;
  IpcRouter router;
  test::IpcTargetOptions options;
  options.with_rules = true;
  options.delegate_data = "delegate-bytes";
  auto target = test::StartIpcTarget("IpcLayoutChild", {L"delegate-bytes"}, &pool, &router,
                                     options);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->child.WaitForExit(20000), uint32_t{kLayoutOk});
  EXPECT_NE(target->section_in_child, 0u);
  EXPECT_EQ(pool.CountFor(target->server.get()), 7u);
  IpcServer* server = target->server.get();
  target->server.reset();
  EXPECT_EQ(pool.CountFor(server), 0u);
}

base::win::ScopedMappedView NewArea(uint32_t size, base::win::ScopedHandle* section) {
  section->Set(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT, 0,
                                  size, nullptr));
  return base::win::ScopedMappedView(
      MapViewOfFile(section->get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
}

TEST(IpcSetupTest, ServerRefusesLayoutsWithoutAValidChannel) {
  auto child = kestrel_test::SpawnChild("IpcIdleChild", {}, {.suspended = true});
  ASSERT_TRUE(child);
  struct Case {
    const char* name;
    uint32_t ipc_size;
    uint32_t channel_size;
    SandboxResult expected;
  } cases[] = {
      {"default", 8192, 1024, kSandboxOk},
      {"channel_not_multiple_of_32", 8192, 1000, kSandboxIpcSetupFailed},
      {"channel_zero", 8192, 0, kSandboxIpcSetupFailed},
      {"channel_larger_than_area", 8192, 16384, kSandboxIpcSetupFailed},
      {"room_for_no_channel", 1000, 992, kSandboxIpcSetupFailed},
      {"area_below_header", 8, 32, kSandboxIpcSetupFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitPool pool;
    IpcRouter router;
    base::win::ScopedHandle section;
    auto view = NewArea(8192, &section);
    ASSERT_TRUE(view.is_valid());
    IpcServer server(&pool, &router, child->process(), child->pid());
    EXPECT_EQ(server.Start(std::move(view), c.ipc_size, c.channel_size), c.expected);
    EXPECT_EQ(pool.CountFor(&server), c.expected == kSandboxOk ? 7u : 0u);
    if (c.expected == kSandboxOk) {
      base::win::ScopedHandle other;
      EXPECT_EQ(server.Start(NewArea(8192, &other), 8192, 1024), kSandboxUnexpectedCall);
    }
  }
}

TEST(IpcSetupTest, SharedSectionFailureCodes) {
  auto idle = kestrel_test::SpawnChild("IpcIdleChild", {}, {.suspended = true});
  auto ended = kestrel_test::SpawnChild("IpcIdleChild", {});
  ASSERT_TRUE(idle && ended);
  ASSERT_EQ(ended->WaitForExit(20000), 0u);
  // Handles of the suspended child lacking one right each.
  auto open = [&](DWORD access) {
    return base::win::ScopedHandle(OpenProcess(access, FALSE, idle->pid()));
  };
  base::win::ScopedHandle read_only = open(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION);
  base::win::ScopedHandle no_duplicate =
      open(PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION | PROCESS_QUERY_INFORMATION);
  ASSERT_TRUE(read_only.is_valid() && no_duplicate.is_valid());
  struct Case {
    const char* name;
    HANDLE process;
    SandboxResult expected;
  } cases[] = {
      {"ended_child", ended->process(), kSandboxImageCheckReadFailed},
      {"no_write_access", read_only.get(), kSandboxCopyVariableFailed},
      {"no_duplicate_access", no_duplicate.get(), kSandboxSectionDuplicateFailed},
      {"full_access", idle->process(), kSandboxOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedSection section;
    EXPECT_EQ(SetUpSharedSection(c.process, nullptr, nullptr, 0, &section), c.expected);
    EXPECT_EQ(section.view.is_valid(), c.expected == kSandboxOk);
  }
}

}  // namespace
}  // namespace sandbox
