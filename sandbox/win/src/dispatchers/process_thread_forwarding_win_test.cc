// The thread, process, token and thread-creation calls of real targets spawned
// through a broker: each target refuses itself for real (an object DACL that grants
// only Everyone, which its lockdown token holds deny-only; or its own token, which a
// token of deny-only groups cannot open), and the interceptor then duplicates locally
// or goes through the broker's process-thread dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/ipc/ipc_tags.h"
#include "sandbox/win/src/target/interceptors_win.h"
#include "sandbox/win/src/target/ipc_client_win.h"
#include "sandbox/win/src/target/process_thread_interceptors_win.h"
#include "sandbox/win/src/target/target_shared_memory_win.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/target/target_variables_win.h"
#include "sandbox/win/src/test/broker_test_targets_win.h"
#include "test/child_process.h"

#include <sddl.h>

namespace sandbox {
namespace {

using base::win::ScopedHandle;

constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kInvalidCid = static_cast<NTSTATUS>(0xC000000B);

// --- In the target --------------------------------------------------------------

// Lets only Everyone open `object`: the lockdown token holds Everyone deny-only, so it
// is refused; the broker's token is not.
bool GrantOnlyEveryone(HANDLE object) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return false;
  }
  const bool set = SetKernelObjectSecurity(object, DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  return set;
}

NTSTATUS OriginalOpenThread(uint32_t thread_id, HANDLE* out) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, 0, nullptr, nullptr);
  CLIENT_ID client_id = {nullptr, reinterpret_cast<HANDLE>(uintptr_t{thread_id})};
  return reinterpret_cast<NtOpenThreadFunction>(g_original_entry_points[kNtOpenThreadId])(
      out, THREAD_QUERY_INFORMATION, &attributes, &client_id);
}

NTSTATUS OriginalOpenProcess(uint32_t process_id, HANDLE* out) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, 0, nullptr, nullptr);
  CLIENT_ID client_id = {reinterpret_cast<HANDLE>(uintptr_t{process_id}), nullptr};
  return reinterpret_cast<NtOpenProcessFunction>(g_original_entry_points[kNtOpenProcessId])(
      out, PROCESS_QUERY_INFORMATION, &attributes, &client_id);
}

NTSTATUS NTAPI ExportedOpenProcess(PHANDLE out, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                   PCLIENT_ID client_id) {
  static const auto patched = reinterpret_cast<NtOpenProcessFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtOpenProcess")));
  return patched(out, access, attributes, client_id);
}

DWORD WINAPI WaitForStop(void* stop) {
  WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE);
  return 0;
}

DWORD WINAPI SetTheEvent(void* event) {
  SetEvent(static_cast<HANDLE>(event));
  return 0;
}

// What the cases below run on a thread of their own: it uses the lockdown token (the
// main thread still impersonates the initial one).
struct CaseContext {
  std::vector<std::wstring> args;
  int (*run)(const std::vector<std::wstring>& args);
  int result = 99;
};

DWORD WINAPI RunCase(void* context) {
  auto* c = static_cast<CaseContext*>(context);
  c->result = c->run(c->args);
  return 0;
}

int OnOwnThread(int (*run)(const std::vector<std::wstring>&), const std::vector<std::wstring>& args) {
  CaseContext context{args, run};
  ScopedHandle thread(CreateThread(nullptr, 0, RunCase, &context, 0, nullptr));
  if (!thread.is_valid() || WaitForSingleObject(thread.get(), 20000) != WAIT_OBJECT_0) return 98;
  return context.result;
}

// args: the broker's thread id.
int OpenThreads(const std::vector<std::wstring>& args) {
  ScopedHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD worker_id = 0;
  ScopedHandle worker(CreateThread(nullptr, 0, WaitForStop, stop.get(), 0, &worker_id));
  if (!worker.is_valid() || !GrantOnlyEveryone(worker.get())) return 20;
  HANDLE raw = nullptr;
  // The system refuses the other thread...
  if (OriginalOpenThread(worker_id, &raw) != kAccessDenied) return 21;
  // ...and the broker opens it.
  ScopedHandle other(OpenThread(THREAD_QUERY_INFORMATION, FALSE, worker_id));
  if (!other.is_valid()) return 22;
  if (GetThreadId(other.get()) != worker_id) return 23;
  // The caller's own thread is duplicated locally.
  if (!GrantOnlyEveryone(GetCurrentThread())) return 24;
  if (OriginalOpenThread(GetCurrentThreadId(), &raw) != kAccessDenied) return 25;
  ScopedHandle own(OpenThread(THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId()));
  if (!own.is_valid() || GetThreadId(own.get()) != GetCurrentThreadId()) return 26;
  // The broker opens no thread of another process.
  const IpcArg request[] = {IpcArg::Uint32(THREAD_QUERY_INFORMATION),
                            IpcArg::Uint32(static_cast<uint32_t>(std::stoul(args.at(0))))};
  IpcAnswer answer = {};
  if (ForwardCall(TargetIpcArea(), IpcTag::kNtOpenThread, request, 2, &answer) != kSandboxOk) {
    return 27;
  }
  if (static_cast<NTSTATUS>(answer.status) != kInvalidCid || answer.handle != 0) return 28;
  SetEvent(stop.get());
  return WaitForSingleObject(worker.get(), 10000) == WAIT_OBJECT_0 ? 0 : 29;
}

// args: the broker's process id.
int OpenProcesses(const std::vector<std::wstring>& args) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, 0, nullptr, nullptr);
  // Another process: the interceptor gives the system's own answer, whatever it is.
  const uint32_t others[] = {static_cast<uint32_t>(std::stoul(args.at(0))), 0xFFFFFFF0u};
  for (uint32_t pid : others) {
    HANDLE raw = nullptr;
    const NTSTATUS system = OriginalOpenProcess(pid, &raw);
    ScopedHandle first(system >= 0 ? raw : nullptr);
    raw = nullptr;
    CLIENT_ID client_id = {reinterpret_cast<HANDLE>(uintptr_t{pid}), nullptr};
    const NTSTATUS intercepted =
        ExportedOpenProcess(&raw, PROCESS_QUERY_INFORMATION, &attributes, &client_id);
    ScopedHandle second(intercepted >= 0 ? raw : nullptr);
    if (intercepted != system) return 30;
    if (pid == 0xFFFFFFF0u && intercepted >= 0) return 31;
  }
  // Its own process, once the system refuses it: a duplicate of the current process.
  if (!GrantOnlyEveryone(GetCurrentProcess())) return 32;
  HANDLE raw = nullptr;
  if (OriginalOpenProcess(GetCurrentProcessId(), &raw) != kAccessDenied) return 33;
  ScopedHandle own(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId()));
  if (!own.is_valid() || GetProcessId(own.get()) != GetCurrentProcessId()) return 34;
  return 0;
}

int OpenOwnToken(const std::vector<std::wstring>&) {
  HANDLE raw = nullptr;
  // A token of deny-only groups cannot open itself.
  const NTSTATUS system = reinterpret_cast<NtOpenProcessTokenExFunction>(
      g_original_entry_points[kNtOpenProcessTokenExId])(GetCurrentProcess(), TOKEN_QUERY, 0,
                                                          &raw);
  if (system != kAccessDenied) return 40;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return 41;
  ScopedHandle token(raw);
  TOKEN_TYPE type = TokenImpersonation;
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenType, &type, sizeof(type), &size) ||
      type != TokenPrimary) {
    return 42;
  }
  // Only the pseudo handle is forwarded: a real handle of the process is not.
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    return 43;
  }
  ScopedHandle self_handle(self);
  raw = nullptr;
  if (OpenProcessToken(self_handle.get(), TOKEN_QUERY, &raw)) {
    const ScopedHandle unexpected_token(raw);
    return 44;
  }
  return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 45;
}

int CreateThreads(const std::vector<std::wstring>&) {
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE raw = nullptr;
  DWORD thread_id = 0;
  if (!CreateThreadThroughBroker(nullptr, 0, SetTheEvent, event.get(), 0, &thread_id, &raw)) {
    return 50;
  }
  ScopedHandle thread(raw);
  if (!thread.is_valid() || GetLastError() != ERROR_SUCCESS) return 51;
  if (GetThreadId(thread.get()) != thread_id) return 52;
  if (WaitForSingleObject(event.get(), 10000) != WAIT_OBJECT_0) return 53;
  // Calls the broker must not serve: security attributes and no start address are
  // never forwarded; a start address of null sent anyway is refused.
  SECURITY_ATTRIBUTES security = {sizeof(security), nullptr, FALSE};
  if (CreateThreadThroughBroker(&security, 0, SetTheEvent, event.get(), 0, nullptr, &raw)) {
    return 54;
  }
  if (CreateThreadThroughBroker(nullptr, 0, nullptr, nullptr, 0, nullptr, &raw)) return 55;
  const IpcArg no_start[] = {IpcArg::Pointer(0), IpcArg::Pointer(0), IpcArg::Pointer(0),
                             IpcArg::Uint32(0)};
  IpcAnswer answer = {};
  if (ForwardCall(TargetIpcArea(), IpcTag::kCreateThread, no_start, 4, &answer) !=
      kSandboxIpcHandlerRefused) {
    return 56;
  }
  // A thread the broker cannot make: no handle and the broker's error.
  raw = nullptr;
  if (!CreateThreadThroughBroker(nullptr, SIZE_T{1} << 46, SetTheEvent, event.get(),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr, &raw)) {
    return 57;
  }
  if (raw || GetLastError() == ERROR_SUCCESS) return 58;
  return 0;
}

// The system's CreateThread as a fake that makes nothing, counting its calls.
int g_system_create_thread_calls = 0;
HANDLE WINAPI SystemCreateThreadFails(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                      LPVOID, DWORD, LPDWORD) {
  ++g_system_create_thread_calls;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// The CreateThread interceptor itself, called directly (the export-table patch that
// leads kernel32's CreateThread to it is not part of these tests), over a system
// function that fails: with CSRSS connected it asks the broker only after the system
// failed, without CSRSS at once.
int CreateThreadInterceptor(const std::vector<std::wstring>&) {
  g_original_entry_points[kCreateThreadId] = reinterpret_cast<void*>(&SystemCreateThreadFails);
  for (const bool connected : {true, false}) {
    SetCsrssConnected(connected);
    g_system_create_thread_calls = 0;
    ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD thread_id = 0;
    ScopedHandle thread(TargetCreateThread(nullptr, 0, SetTheEvent, event.get(), 0, &thread_id));
    if (!thread.is_valid() || GetThreadId(thread.get()) != thread_id) return 70;
    if (WaitForSingleObject(event.get(), 10000) != WAIT_OBJECT_0) return 71;
    if (g_system_create_thread_calls != (connected ? 1 : 0)) return 72;
  }
  // With CSRSS, a system function that makes the thread is all there is.
  SetCsrssConnected(true);
  g_original_entry_points[kCreateThreadId] = reinterpret_cast<void*>(&CreateThread);
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle thread(TargetCreateThread(nullptr, 0, SetTheEvent, event.get(), 0, nullptr));
  if (!thread.is_valid() || WaitForSingleObject(event.get(), 10000) != WAIT_OBJECT_0) return 73;
  return 0;
}

KESTREL_CHILD_MAIN(ForwardingThreadsChild) {
  if (args.empty()) return 2;
  RaiseTargetState(1);
  const std::vector<std::wstring> rest(args.begin() + 1, args.end());
  if (args[0] == L"threads") return OnOwnThread(OpenThreads, rest);
  if (args[0] == L"processes") return OnOwnThread(OpenProcesses, rest);
  if (args[0] == L"token") return OnOwnThread(OpenOwnToken, rest);
  if (args[0] == L"create") return OnOwnThread(CreateThreads, rest);
  if (args[0] == L"create-interceptor") return OnOwnThread(CreateThreadInterceptor, rest);
  return 3;
}

// --- In the broker --------------------------------------------------------------

class ProcessThreadForwardingTest : public testing::Test {
 protected:
  DWORD Run(const std::vector<std::wstring>& args) {
    test::SpawnedTarget target =
        targets_.Spawn(targets_.LockdownPolicy(), L"ForwardingThreadsChild", args);
    EXPECT_EQ(target.result, 0) << "last error " << target.last_error;
    const std::optional<DWORD> code = targets_.RunToExit(target);
    EXPECT_TRUE(code) << "the target did not end";
    return code.value_or(1);
  }

  test::BrokerTestTargets targets_;
};

TEST_F(ProcessThreadForwardingTest, OtherThreadThroughTheBrokerOwnThreadLocally) {
  EXPECT_EQ(Run({L"threads", std::to_wstring(GetCurrentThreadId())}), 0u)
      << "20-29: see OpenThreads";
}

TEST_F(ProcessThreadForwardingTest, OtherProcessesGetTheSystemsAnswerTheOwnADuplicate) {
  EXPECT_EQ(Run({L"processes", std::to_wstring(GetCurrentProcessId())}), 0u)
      << "30-34: see OpenProcesses";
}

TEST_F(ProcessThreadForwardingTest, OwnTokenOfDenyOnlyGroupsThroughTheBroker) {
  EXPECT_EQ(Run({L"token"}), 0u) << "40-45: see OpenOwnToken";
}

TEST_F(ProcessThreadForwardingTest, ThreadsCreatedByTheBrokerAndFailuresToldToTheDelegate) {
  EXPECT_EQ(Run({L"create"}), 0u) << "50-58: see CreateThreads";
  EXPECT_EQ(targets_.delegate()->create_failures(), 1);
  EXPECT_NE(targets_.delegate()->last_error(), 0u);
  EXPECT_EQ(targets_.delegate()->duplicate_failures(), 0);
}

TEST_F(ProcessThreadForwardingTest, CreateThreadInterceptorAsksTheBrokerWithoutCsrssOrOnFailure) {
  EXPECT_EQ(Run({L"create-interceptor"}), 0u) << "70-73: see CreateThreadInterceptor";
  EXPECT_EQ(targets_.delegate()->create_failures(), 0);
}

}  // namespace
}  // namespace sandbox
