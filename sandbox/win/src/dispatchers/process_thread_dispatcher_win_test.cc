// The broker's token handler called in this process, with this process as the target:
// the attributes it opens the token with, whatever the target asked for.
#include "sandbox/win/src/dispatchers/process_thread_dispatcher_win.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/ipc/ipc_router.h"

#include <winternl.h>

namespace sandbox {
namespace {

// What the replaced NtOpenProcessTokenEx saw, and what the broker's own handle was.
struct TokenOpen {
  int calls = 0;
  uint32_t attributes = 0;
  DWORD handle_flags = 0;
};
TokenOpen g_token_open;

NTSTATUS NTAPI RecordingOpenProcessToken(HANDLE process, ACCESS_MASK access, ULONG attributes,
                                         PHANDLE token) {
  ++g_token_open.calls;
  g_token_open.attributes = attributes;
  const auto system = reinterpret_cast<NtOpenProcessTokenExFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtOpenProcessTokenEx")));
  const NTSTATUS status = system(process, access, attributes, token);
  if (status >= 0) GetHandleInformation(*token, &g_token_open.handle_flags);
  return status;
}

TEST(ProcessThreadDispatcherTest, TokenHandlerDropsInheritAndKernelHandle) {
  IpcRouter router;
  router.AddDispatcher(std::make_unique<ProcessThreadDispatcher>(nullptr),
                       {IpcTag::kNtOpenProcessTokenEx});
  ProcessThreadDispatcher::SetOpenProcessTokenForTesting(&RecordingOpenProcessToken);
  struct Case {
    const char* what;
    uint32_t attributes;
    uint32_t opened_with;
  } cases[] = {
      {"none", 0, 0},
      {"OBJ_INHERIT", OBJ_INHERIT, 0},
      {"OBJ_KERNEL_HANDLE", OBJ_KERNEL_HANDLE, 0},
      {"both, beside a kept flag", OBJ_INHERIT | OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
       OBJ_CASE_INSENSITIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_token_open = {};
    IpcParams params;
    params.count = 2;
    params.params[0].type = kIpcParamUint32;
    params.params[0].uint32_value = TOKEN_QUERY;
    params.params[1].type = kIpcParamUint32;
    params.params[1].uint32_value = c.attributes;
    IpcInfo info;
    info.tag = static_cast<uint32_t>(IpcTag::kNtOpenProcessTokenEx);
    info.client.process = GetCurrentProcess();
    info.client.process_id = GetCurrentProcessId();
    std::optional<IpcRouter::HandlerMatch> match = router.FindHandler(info.tag, params);
    ASSERT_TRUE(match);
    ASSERT_TRUE(match->handler(match->dispatcher, &info, params));
    EXPECT_EQ(g_token_open.calls, 1);
    EXPECT_EQ(g_token_open.attributes, c.opened_with);
    EXPECT_EQ(g_token_open.handle_flags & HANDLE_FLAG_INHERIT, 0u)
        << "the broker's own token handle was inheritable";
    EXPECT_EQ(info.answer.status, 0u);
    // The handed-over duplicate: a token of this process, not inheritable.
    base::win::ScopedHandle token(reinterpret_cast<HANDLE>(info.answer.handle));
    ASSERT_TRUE(token.is_valid());
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(token.get(), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    TOKEN_TYPE type = TokenImpersonation;
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token.get(), TokenType, &type, sizeof(type), &size));
    EXPECT_EQ(type, TokenPrimary);
  }
  ProcessThreadDispatcher::SetOpenProcessTokenForTesting(nullptr);
}

}  // namespace
}  // namespace sandbox
