// The crashing client child process (see the header).
#include "faultbay/minidump/test/crashing_client_win.h"

#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

#include <intrin.h>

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
ModuleStreamEntryLayout g_user_streams[16];
size_t g_user_stream_count = 0;
char g_small_stream[] = "a stream of ordinary size";

// Appends one entry to this module's user stream list.
void AddUserStream(uint32_t type, uint64_t base, uint64_t size) {
  if (g_user_stream_count == std::size(g_user_streams)) return;
  ModuleStreamEntryLayout& entry = g_user_streams[g_user_stream_count];
  entry = {0, base, size, type, 0};
  if (g_user_stream_count > 0) {
    g_user_streams[g_user_stream_count - 1].next = reinterpret_cast<uintptr_t>(&entry);
  }
  ++g_user_stream_count;
  FaultbayInfo::Get().user_streams = reinterpret_cast<uintptr_t>(&g_user_streams[0]);
}

// The regions of --indirect-regions, which every waiting thread points at from its
// stack.
std::vector<uint8_t*> g_regions;

// Worker threads that run. A thread that CreateThread made but that has not started
// yet is not in the process's thread list as others see it, so the client crashes
// only once every worker counts itself here.
volatile LONG g_running_workers = 0;

DWORD WINAPI PointingThread(void*) {
  // Pointers into the regions, on this thread's stack, for the handler's pointer scan.
  volatile uintptr_t pointers[2048];
  for (size_t i = 0; i < std::size(pointers); ++i) {
    pointers[i] = reinterpret_cast<uintptr_t>(g_regions[(i * 7919) % g_regions.size()]) + 256;
  }
  InterlockedIncrement(&g_running_workers);
  Sleep(INFINITE);
  return pointers[0] != 0;
}

// The process's own PEB, as the handler reads it from outside.
struct PebHead {
  uint8_t reserved[0x18];
  void* ldr;
  void* process_parameters;
};

PebHead* OwnPeb() { return reinterpret_cast<PebHead*>(__readgsqword(0x60)); }

// What --damage-peb breaks in HandOverCrash.
std::wstring g_damage_peb;

LONG WINAPI HandOverCrash(EXCEPTION_POINTERS* pointers) {
  if (!g_damage_peb.empty()) {
    // The process's own records of itself, broken the way a memory corruption or a
    // compromised process breaks them. Only here, once the system has dispatched the
    // exception (its dispatcher looks modules up through the loader data); nothing is
    // restored, as the process is about to end.
    PebHead* peb = OwnPeb();
    if (g_damage_peb != L"loader") peb->process_parameters = reinterpret_cast<void*>(0x10);
    if (g_damage_peb != L"parameters") peb->ldr = reinterpret_cast<void*>(0x10);
  }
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
  InterlockedIncrement(&g_running_workers);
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
  std::wstring damage_peb;
  size_t indirect_regions = 0;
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
    } else if (arg == L"--hostile-sizes") {
      // A committed region of 5 GiB (untouched, so it costs this process nothing),
      // named whole as an extra range, and its first 4 GiB as a user stream; beside
      // them one user stream of ordinary size.
      constexpr uint64_t kRegionSize = uint64_t{5} << 30;
      auto* region = static_cast<uint8_t*>(
          VirtualAlloc(nullptr, kRegionSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
      if (!region) return kCrashingClientBadArguments;
      memset(region, 'H', 4096);
      g_extra_ranges.entries[2] = {reinterpret_cast<uintptr_t>(region), kRegionSize};
      FaultbayInfo::Get().extra_ranges = reinterpret_cast<uintptr_t>(&g_extra_ranges);
      AddUserStream(kHostileHugeStreamType, reinterpret_cast<uintptr_t>(region),
                    uint64_t{4} << 30);
      AddUserStream(kHostileSmallStreamType, reinterpret_cast<uintptr_t>(g_small_stream),
                    sizeof(g_small_stream));
    } else if (arg == L"--many-ranges") {
      // More extra ranges of the largest size than one dump's budget pays for, each
      // its own allocation (untouched but the first page).
      for (size_t i = 0; i < kManyRangesCount; ++i) {
        auto* range = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, kManyRangesSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!range) return kCrashingClientBadArguments;
        memset(range, 'M', 4096);
        g_extra_ranges.entries[10 + i] = {reinterpret_cast<uintptr_t>(range), kManyRangesSize};
      }
      FaultbayInfo::Get().extra_ranges = reinterpret_cast<uintptr_t>(&g_extra_ranges);
    } else if (arg == L"--forged-streams") {
      // Streams of the types the handler writes itself, present or not, each with a
      // body that would pass for one; and one of a type of the module's own.
      for (uint32_t type : kForgedStreamTypes) {
        AddUserStream(type, reinterpret_cast<uintptr_t>(g_small_stream), sizeof(g_small_stream));
      }
      AddUserStream(kHostileSmallStreamType, reinterpret_cast<uintptr_t>(g_small_stream),
                    sizeof(g_small_stream));
    } else if (StartsWith(arg, L"--damage-peb=")) {
      damage_peb = arg.substr(13);
      if (damage_peb != L"parameters" && damage_peb != L"loader" && damage_peb != L"both") {
        return kCrashingClientBadArguments;
      }
    } else if (StartsWith(arg, L"--indirect-regions=")) {
      indirect_regions = static_cast<size_t>(_wtoi(arg.substr(19).c_str()));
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

  if (indirect_regions > 0) {
    // Single pages of alternating protection, so that the memory map keeps each one
    // as a region of its own; reserved as one span, so that nothing lies between.
    const size_t page = 4096;
    auto* span = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, indirect_regions * page, MEM_RESERVE, PAGE_NOACCESS));
    if (!span) return kCrashingClientBadArguments;
    for (size_t i = 0; i < indirect_regions; ++i) {
      uint8_t* region = span + i * page;
      if (!VirtualAlloc(region, page, MEM_COMMIT, PAGE_READWRITE)) {
        return kCrashingClientBadArguments;
      }
      memset(region, static_cast<int>('a' + i % 26), page);
      DWORD old = 0;
      if (i % 2 && !VirtualProtect(region, page, PAGE_READONLY, &old)) {
        return kCrashingClientBadArguments;
      }
      g_regions.push_back(region);
    }
    info.gather_indirect_memory = static_cast<uint8_t>(TriState::kEnabled);
    info.indirect_memory_cap = kIndirectMemoryCap;
  }

  for (int i = 1; i <= threads; ++i) {
    // The thread runs on until the process ends.
    base::win::ScopedHandle thread(CreateThread(
        nullptr, 0, g_regions.empty() ? &WaitingThread : &PointingThread, nullptr, 0, nullptr));
    if (!thread.is_valid()) return kCrashingClientBadArguments;
    NameThread(thread.get(), L"worker " + std::to_wstring(i));
  }
  const ULONGLONG workers_deadline = GetTickCount64() + 30000;
  while (InterlockedCompareExchange(&g_running_workers, 0, 0) < threads) {
    if (GetTickCount64() > workers_deadline) return kCrashingClientBadArguments;
    Sleep(1);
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
  g_damage_peb = damage_peb;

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
