// The crashing client child process (see the header).
#include "faultbay/minidump/test/crashing_client_win.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/client/exception_handoff.h"
#include "faultbay/client/faultbay_info.h"
#include "faultbay/client/simple_string_dictionary.h"
#include "faultbay/snapshot/faultbay_types/module_record_layouts.h"
#include "faultbay/util/win/registration_protocol_win.h"

namespace faultbay::test {
namespace {

ExceptionHandoff g_crash_handoff;
ExceptionHandoff g_dump_handoff;
CRITICAL_SECTION g_debug_critical_section;
HANDLE g_crash_event = nullptr;
ExtraRangeTableLayout g_extra_ranges;

LONG WINAPI HandOverCrash(EXCEPTION_POINTERS* pointers) {
  g_crash_handoff.exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  g_crash_handoff.thread_id = GetCurrentThreadId();
  SetEvent(g_crash_event);
  // The handler captures this process and terminates it; should it not, end the way
  // the real client does.
  Sleep(60000);
  TerminateProcess(GetCurrentProcess(), kCrashingClientNoHandler);
  return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI WaitingThread(void*) {
  Sleep(INFINITE);
  return 0;
}

void NameThread(HANDLE thread, const std::wstring& name) {
  // Looked up at run time: older systems lack it.
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  auto set_description = reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(thread, name.c_str());
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Outside the anonymous namespace and never inlined, so that the crashing frame has
// this plain name in the symbols.
extern "C" __attribute__((noinline)) void FaultbayTestCrashingFunction(volatile int* target) {
  *target = 0x5AFE;
  // Not reached; keeps the store from being the tail of a call the compiler removes.
  __asm__ volatile("" ::: "memory");
}

KESTREL_CHILD_MAIN(FaultbayCrashingClient) {
  std::wstring pipe;
  std::wstring mode = L"crash";
  int threads = 2;
  uint64_t oom_size = 0;
  auto* annotations = new SimpleStringDictionary();
  for (const std::wstring& arg : args) {
    if (StartsWith(arg, L"--pipe=")) {
      pipe = arg.substr(7);
    } else if (StartsWith(arg, L"--mode=")) {
      mode = arg.substr(7);
    } else if (StartsWith(arg, L"--threads=")) {
      threads = _wtoi(arg.substr(10).c_str());
    } else if (StartsWith(arg, L"--oom-size=")) {
      oom_size = _wcstoui64(arg.substr(11).c_str(), nullptr, 0);
    } else if (arg == L"--extra-ranges") {
      // Two separate allocations of 64 KiB with a free 64 KiB gap between them, so
      // that the handler keeps the ranges apart and either can be released on its
      // own: 'A' bytes, then 'B' bytes. The place is found by reserving the whole span
      // once; nothing else allocates here yet, as no other thread runs.
      auto* span = static_cast<uint8_t*>(
          VirtualAlloc(nullptr, 3 * kExtraRangeSize, MEM_RESERVE, PAGE_NOACCESS));
      if (!span || !VirtualFree(span, 0, MEM_RELEASE)) return kCrashingClientBadArguments;
      auto* a = static_cast<uint8_t*>(
          VirtualAlloc(span, kExtraRangeSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
      auto* b = static_cast<uint8_t*>(VirtualAlloc(span + 2 * kExtraRangeSize, kExtraRangeSize,
                                                   MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
      if (!a || !b) return kCrashingClientBadArguments;
      memset(a, 'A', kExtraRangeSize);
      memset(b, 'B', kExtraRangeSize);
      g_extra_ranges.entries[0] = {reinterpret_cast<uintptr_t>(a), kExtraRangeSize};
      g_extra_ranges.entries[1] = {reinterpret_cast<uintptr_t>(b), kExtraRangeSize};
      FaultbayInfo::Get().extra_ranges = reinterpret_cast<uintptr_t>(&g_extra_ranges);
    } else if (StartsWith(arg, L"--annotation=")) {
      const std::string pair = WideToUTF8(arg.substr(13));
      const size_t equals = pair.find('=');
      if (equals == std::string::npos) return kCrashingClientBadArguments;
      annotations->SetKeyValue(pair.substr(0, equals), pair.substr(equals + 1));
    } else {
      return kCrashingClientBadArguments;
    }
  }
  if (pipe.empty()) return kCrashingClientBadArguments;

  FaultbayInfo& info = FaultbayInfo::Get();
  info.SetSimpleDictionary(annotations);
  if (mode == L"disabled") {
    info.handler_behavior = static_cast<uint8_t>(TriState::kDisabled);
  }

  for (int i = 1; i <= threads; ++i) {
    // The thread runs on until the process ends.
    base::win::ScopedHandle thread(CreateThread(nullptr, 0, &WaitingThread, nullptr, 0, nullptr));
    if (!thread.is_valid()) return kCrashingClientBadArguments;
    NameThread(thread.get(), L"worker " + std::to_wstring(i));
  }
  NameThread(GetCurrentThread(), L"crashing main");

  InitializeCriticalSection(&g_debug_critical_section);
  RegistrationReply reply = {};
  // "bad-handoff" names an address that cannot be read, so that the handler's
  // snapshot of this process fails.
  const uint64_t crash_handoff_address =
      mode == L"bad-handoff" ? 8 : reinterpret_cast<uintptr_t>(&g_crash_handoff);
  if (!SendToHandlerServer(
          pipe,
          HandlerRequest::Register(GetCurrentProcessId(), crash_handoff_address,
                                   reinterpret_cast<uintptr_t>(&g_dump_handoff),
                                   reinterpret_cast<uintptr_t>(&g_debug_critical_section)),
          &reply) ||
      reply.request_crash_dump_event == 0) {
    return kCrashingClientRegisterFailed;
  }
  // Handle values are 32-bit in the protocol and sign-extend to the process's own.
  g_crash_event = reinterpret_cast<HANDLE>(
      static_cast<intptr_t>(static_cast<int32_t>(reply.request_crash_dump_event)));
  SetUnhandledExceptionFilter(&HandOverCrash);

  if (mode == L"oom") {
    const ULONG_PTR parameters[] = {static_cast<ULONG_PTR>(oom_size)};
    RaiseException(0xE0000008, EXCEPTION_NONCONTINUABLE, 1, parameters);
  } else {
    FaultbayTestCrashingFunction(nullptr);
  }
  return kCrashingClientNotCrashed;
}

std::optional<kestrel_test::ChildProcess> SpawnCrashingClient(
    const std::wstring& pipe_name, const std::vector<std::wstring>& extra_args) {
  std::vector<std::wstring> args = {L"--pipe=" + pipe_name};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return kestrel_test::SpawnChild("FaultbayCrashingClient", args);
}

}  // namespace faultbay::test
