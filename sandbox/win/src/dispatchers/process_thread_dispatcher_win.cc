// The broker's thread, token and thread-creation handlers.
#include "sandbox/win/src/dispatchers/process_thread_dispatcher_win.h"
#include "sandbox/win/src/platform/system_functions_win.h"

#include <atomic>

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/dispatchers/duplicate_into_target_win.h"
#include "sandbox/win/src/target/process_thread_interceptors_win.h"

#include <winternl.h>

namespace sandbox {
namespace {

constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kStatusInvalidCid = static_cast<NTSTATUS>(0xC000000B);
// Attribute flags of the target's request the broker does not take over: a kernel
// handle is never asked for from user mode, and the broker's own handle must not be
// inheritable while it exists (the target's duplicate is not inheritable either).
constexpr uint32_t kDroppedAttributes = 0x200 /* OBJ_KERNEL_HANDLE */ | 0x2 /* OBJ_INHERIT */;

std::atomic<NtOpenProcessTokenExFunction> g_token_opener_for_testing{nullptr};

struct ThreadFunctions {
  NtOpenThreadFunction open_thread;
  NtOpenProcessTokenExFunction open_process_token;
};

const ThreadFunctions& Functions() {
  static const ThreadFunctions functions = [] {
    auto find = [](const char* name) { return RequiredNtdllFunction(name); };
    return ThreadFunctions{
        reinterpret_cast<NtOpenThreadFunction>(find("NtOpenThread")),
        reinterpret_cast<NtOpenProcessTokenExFunction>(find("NtOpenProcessTokenEx"))};
  }();
  return functions;
}

// Hands an opened handle to the target and fills the answer.
bool AnswerHandle(IpcInfo* info, NTSTATUS status, HANDLE handle) {
  base::win::ScopedHandle owned(status >= 0 ? handle : nullptr);
  if (status < 0) {
    info->answer.status = static_cast<uint32_t>(status);
    return true;
  }
  uint64_t in_target = 0;
  if (!DuplicateIntoTarget(std::move(owned), static_cast<HANDLE>(info->client.process),
                           &in_target)) {
    info->answer.status = static_cast<uint32_t>(kStatusAccessDenied);
    return true;
  }
  info->answer.status = static_cast<uint32_t>(status);
  info->answer.handle = in_target;
  return true;
}

}  // namespace

void ProcessThreadDispatcher::SetOpenProcessTokenForTesting(
    NtOpenProcessTokenExFunction function) {
  g_token_opener_for_testing.store(function);
}

ProcessThreadDispatcher::ProcessThreadDispatcher(BrokerDelegate* delegate) : delegate_(delegate) {
  AddDefinition({IpcTag::kNtOpenThread, {kIpcParamUint32, kIpcParamUint32},
                 &ProcessThreadDispatcher::OnOpenThread});
  AddDefinition({IpcTag::kNtOpenProcessTokenEx, {kIpcParamUint32, kIpcParamUint32},
                 &ProcessThreadDispatcher::OnOpenProcessToken});
  AddDefinition({IpcTag::kCreateThread,
                 {kIpcParamPointer, kIpcParamPointer, kIpcParamPointer, kIpcParamUint32},
                 &ProcessThreadDispatcher::OnCreateThread});
}

bool ProcessThreadDispatcher::OnOpenThread(Dispatcher*, IpcInfo* info, const IpcParams& params) {
  const uint32_t access = params.params[0].uint32_value;
  const uint32_t thread_id = params.params[1].uint32_value;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, 0, nullptr, nullptr);
  CLIENT_ID client_id = {};
  client_id.UniqueProcess = reinterpret_cast<HANDLE>(uintptr_t{info->client.process_id});
  client_id.UniqueThread = reinterpret_cast<HANDLE>(uintptr_t{thread_id});
  HANDLE thread = nullptr;
  NTSTATUS status = Functions().open_thread(&thread, access, &attributes, &client_id);
  base::win::ScopedHandle owned(status >= 0 ? thread : nullptr);
  // The process part of the client id must hold; a system that opens by thread id
  // alone is checked here, so that no target reaches another process's thread.
  if (owned.is_valid() && GetProcessIdOfThread(owned.get()) != info->client.process_id) {
    LOG(WARNING) << "target " << info->client.process_id << " asked for thread " << thread_id
                 << " of another process";
    owned.Close();
    status = kStatusInvalidCid;
  }
  return AnswerHandle(info, status, owned.release());
}

bool ProcessThreadDispatcher::OnOpenProcessToken(Dispatcher*, IpcInfo* info,
                                                 const IpcParams& params) {
  const uint32_t access = params.params[0].uint32_value;
  const uint32_t attributes = params.params[1].uint32_value & ~kDroppedAttributes;
  NtOpenProcessTokenExFunction open = g_token_opener_for_testing.load();
  if (!open) open = Functions().open_process_token;
  HANDLE token = nullptr;
  const NTSTATUS status =
      open(static_cast<HANDLE>(info->client.process), access, attributes, &token);
  return AnswerHandle(info, status, token);
}

bool ProcessThreadDispatcher::OnCreateThread(Dispatcher* self, IpcInfo* info,
                                             const IpcParams& params) {
  const uint64_t stack_size = params.params[0].pointer_value;
  const uint64_t start = params.params[1].pointer_value;
  const uint64_t parameter = params.params[2].pointer_value;
  const uint32_t flags = params.params[3].uint32_value;
  if (!start) {
    LOG(WARNING) << "target " << info->client.process_id << " asked for a thread without a start";
    return false;
  }
  BrokerDelegate* delegate = static_cast<ProcessThreadDispatcher*>(self)->delegate_;
  DWORD thread_id = 0;
  base::win::ScopedHandle thread(CreateRemoteThread(
      static_cast<HANDLE>(info->client.process), nullptr, static_cast<SIZE_T>(stack_size),
      reinterpret_cast<LPTHREAD_START_ROUTINE>(static_cast<uintptr_t>(start)),
      reinterpret_cast<void*>(static_cast<uintptr_t>(parameter)), flags, &thread_id));
  if (!thread.is_valid()) {
    const DWORD error = GetLastError();
    PLOG(ERROR) << "CreateRemoteThread in target " << info->client.process_id;
    if (delegate) delegate->OnCreateThreadActionCreateFailure(error);
    info->answer.status = error;
    return true;
  }
  HANDLE in_target = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), thread.get(), static_cast<HANDLE>(info->client.process),
                       &in_target, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    const DWORD error = GetLastError();
    PLOG(ERROR) << "DuplicateHandle of a created thread into target " << info->client.process_id;
    if (delegate) delegate->OnCreateThreadActionDuplicateFailure(error);
    info->answer.status = ERROR_ACCESS_DENIED;
    return true;
  }
  info->answer.status = ERROR_SUCCESS;
  info->answer.handle = reinterpret_cast<uintptr_t>(in_target);
  info->answer.extended_count = 1;
  info->answer.extended[0] = thread_id;
  return true;
}

}  // namespace sandbox
