// Closing the handles a target's policy names.
#include "sandbox/win/src/target_services/handle_closer_win.h"

#include <string.h>

#include <atomic>
#include <vector>

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/platform/system_function_types_win.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/target_services/csrss_heap_finder.h"

namespace sandbox {
namespace {

constexpr wchar_t kNtdll[] = L"ntdll.dll";
constexpr ULONG kProcessHandleTableClass = 58;  // an array of 32-bit handle values
constexpr ULONG kObjectNameInformationClass = 1;
constexpr ULONG kObjectTypeInformationClass = 2;
constexpr NtStatus kStatusInfoLengthMismatch = static_cast<NtStatus>(0xC0000004);
constexpr NtStatus kStatusBufferOverflow = static_cast<NtStatus>(0x80000005);
constexpr NtStatus kStatusBufferTooSmall = static_cast<NtStatus>(0xC0000023);
// Room that the process's handle count may grow by between the two calls.
constexpr DWORD kExtraHandleEntries = 1000;
// The largest object name or type record read.
constexpr ULONG kMaxObjectInformationBytes = 64 * 1024;
constexpr int kMaxFillAttempts = 16;

constexpr wchar_t kShellCountersSuffix[] = L"\\windows_shell_global_counters";

using NtQueryInformationProcessFunction = NtStatus(NTAPI*)(HANDLE process, ULONG info_class,
                                                           void* info, ULONG length,
                                                           ULONG* returned);
using NtQueryObjectFunction = NtStatus(NTAPI*)(HANDLE handle, ULONG info_class, void* info,
                                               ULONG length, ULONG* returned);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NtStatus status);

// ntdll's own functions, looked up at run time: linking ntdll's import library would
// bind unrelated names to it in every program that links the sandbox.
template <typename Function>
Function NtdllFunction(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(kNtdll), name)));
}

void SetWindowsErrorFrom(NtStatus status) {
  const auto convert = NtdllFunction<RtlNtStatusToDosErrorFunction>("RtlNtStatusToDosError");
  SetLastError(convert ? convert(status) : ERROR_MR_MID_NOT_FOUND);
}

// The UNICODE_STRING that starts both the name and the type record.
struct CountedString {
  USHORT length;
  USHORT maximum_length;
  const wchar_t* buffer;
};

// The string at the start of an object-information record, checked to lie within the
// record's bytes.
std::optional<std::wstring> QueryObjectString(HANDLE handle, ULONG info_class) {
  const auto query = NtdllFunction<NtQueryObjectFunction>("NtQueryObject");
  if (!query) return std::nullopt;
  ULONG size = 512;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // 8-byte aligned, as the record's pointer needs.
    std::vector<uint64_t> buffer((size + 7) / 8);
    const ULONG bytes = static_cast<ULONG>(buffer.size() * 8);
    ULONG returned = 0;
    const NtStatus status = query(handle, info_class, buffer.data(), bytes, &returned);
    if (status == kStatusInfoLengthMismatch || status == kStatusBufferOverflow ||
        status == kStatusBufferTooSmall) {
      if (returned <= bytes || returned > kMaxObjectInformationBytes) return std::nullopt;
      size = returned;
      continue;
    }
    if (status < 0) return std::nullopt;
    CountedString text;
    memcpy(&text, buffer.data(), sizeof(text));
    if (text.length == 0 || text.buffer == nullptr) return std::wstring();
    const auto* begin = reinterpret_cast<const uint8_t*>(buffer.data());
    const auto* at = reinterpret_cast<const uint8_t*>(text.buffer);
    if (at < begin + sizeof(text) || at > begin + bytes || text.length % 2 != 0 ||
        text.length > static_cast<size_t>(begin + bytes - at)) {
      LOG(ERROR) << "NtQueryObject(" << info_class << ") gave a name outside its record";
      return std::nullopt;
    }
    return std::wstring(text.buffer, text.length / sizeof(wchar_t));
  }
  return std::nullopt;
}

bool EndsWith(const std::wstring& text, const wchar_t* suffix) {
  const size_t length = wcslen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

BOOL CALLBACK EveryLocale(LPWSTR, DWORD, LPARAM) { return TRUE; }

// Whether the ALPC preparation ran (0 not yet, 1 the heap is gone, 2 it failed).
std::atomic<int> g_alpc_prepared{0};

// The private event whose duplicates fill the slots of closed files; never closed.
HANDLE DummyEvent() {
  static base::win::ScopedHandle* const event =
      new base::win::ScopedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return event->get();
}

// The duplicates that fill slots stay for the life of the process.
void KeepFiller(HANDLE filler) {
  static std::vector<base::win::ScopedHandle>* const fillers =
      new std::vector<base::win::ScopedHandle>();
  fillers->emplace_back(filler);
}

// The next processor after `processor` in `mask`, wrapping around.
int NextProcessor(DWORD_PTR mask, int processor) {
  constexpr int kBits = sizeof(DWORD_PTR) * 8;
  for (int step = 1; step <= kBits; ++step) {
    const int candidate = (processor + step) % kBits;
    if (mask & (DWORD_PTR{1} << candidate)) return candidate;
  }
  return processor;
}

// Gives `closed` (the value of a handle just closed) to a duplicate of the dummy
// event. Handle values are handed out from per-processor caches, so the thread is
// pinned to one processor at a time while it duplicates.
bool FillSlot(HANDLE closed) {
  const HANDLE dummy = DummyEvent();
  if (dummy == nullptr) {
    PLOG(ERROR) << "CreateEventW";
    return false;
  }
  const HANDLE thread = GetCurrentThread();
  const HANDLE self = GetCurrentProcess();
  int processor = static_cast<int>(GetCurrentProcessorNumber()) % (sizeof(DWORD_PTR) * 8);
  const DWORD_PTR previous = SetThreadAffinityMask(thread, DWORD_PTR{1} << processor);
  std::vector<base::win::ScopedHandle> others;
  bool filled = false;
  for (int attempt = 0; attempt < kMaxFillAttempts && !filled; ++attempt) {
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(self, dummy, self, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      PLOG(ERROR) << "DuplicateHandle";
      break;
    }
    if (duplicate == closed) {
      KeepFiller(duplicate);
      filled = true;
      break;
    }
    others.emplace_back(duplicate);
    if (previous != 0) {
      processor = NextProcessor(previous, processor);
      SetThreadAffinityMask(thread, DWORD_PTR{1} << processor);
    }
  }
  if (previous != 0) SetThreadAffinityMask(thread, previous);
  if (!filled) LOG(WARNING) << "the slot of closed handle " << closed << " stays empty";
  return filled;  // `others` are closed here
}

bool ListProcessHandles(std::vector<HANDLE>* out) {
  out->clear();
  DWORD count = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &count)) {
    PLOG(ERROR) << "GetProcessHandleCount";
    return false;
  }
  const auto query =
      NtdllFunction<NtQueryInformationProcessFunction>("NtQueryInformationProcess");
  if (!query) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    PLOG(ERROR) << "NtQueryInformationProcess";
    return false;
  }
  std::vector<ULONG> handles(static_cast<size_t>(count) + kExtraHandleEntries);
  const ULONG bytes = static_cast<ULONG>(handles.size() * sizeof(ULONG));
  ULONG returned = 0;
  const NtStatus status =
      query(GetCurrentProcess(), kProcessHandleTableClass, handles.data(), bytes, &returned);
  if (status < 0) {
    SetWindowsErrorFrom(status);
    PLOG(ERROR) << "NtQueryInformationProcess(ProcessHandleTable) status 0x" << std::hex
                << static_cast<uint32_t>(status);
    return false;
  }
  if (returned > bytes) {
    LOG(ERROR) << "the handle table reports " << returned << " bytes in a buffer of " << bytes;
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  const size_t entries = returned / sizeof(ULONG);
  for (size_t i = 0; i < entries; ++i) {
    out->push_back(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handles[i])));
  }
  return true;
}

std::atomic<const HandleCloserQueries*> g_queries_for_testing{nullptr};

const HandleCloserQueries& Queries() {
  const HandleCloserQueries* replaced = g_queries_for_testing.load(std::memory_order_acquire);
  return replaced ? *replaced : HandleCloser::RealQueries();
}

// One name query of a File handle on a thread of its own. The record is shared by the
// closer and the thread: whichever lets go last frees it, so a query that returns
// long after the closer stopped waiting still writes into live memory.
struct FileNameQuery {
  std::atomic<int> holders{2};
  HANDLE handle = nullptr;
  std::optional<std::wstring> (*object_name)(HANDLE) = nullptr;
  std::optional<std::wstring> name;
  base::win::ScopedHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

  void Release() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

DWORD WINAPI RunFileNameQuery(void* parameter) {
  auto* query = static_cast<FileNameQuery*>(parameter);
  query->name = query->object_name(query->handle);
  SetEvent(query->done.get());
  query->Release();
  return 0;
}

// The name of the File handle `handle`, or nullopt when the query fails or does not
// answer within kFileNameQueryTimeoutMs. A name query of a file opened for synchronous
// I/O waits for the file's lock, which a pending read on a pipe holds for as long as
// no data comes: asked on this thread, it could block LowerRights for ever. A thread
// left blocked in such a query ends when the query does, or with the process.
std::optional<std::wstring> BoundedFileName(HANDLE handle) {
  auto* query = new FileNameQuery;
  query->handle = handle;
  query->object_name = Queries().object_name;
  if (!query->done.is_valid()) {
    PLOG(WARNING) << "CreateEventW: the file handle " << handle << " is left alone";
    delete query;
    return std::nullopt;
  }
  base::win::ScopedHandle thread(CreateThread(nullptr, 64 * 1024, &RunFileNameQuery, query,
                                              STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.is_valid()) {
    PLOG(WARNING) << "CreateThread: the file handle " << handle << " is left alone";
    delete query;
    return std::nullopt;
  }
  std::optional<std::wstring> name;
  if (WaitForSingleObject(query->done.get(), HandleCloser::kFileNameQueryTimeoutMs) ==
      WAIT_OBJECT_0) {
    name = std::move(query->name);
  } else {
    LOG(WARNING) << "the name of file handle " << handle << " did not come within "
                 << HandleCloser::kFileNameQueryTimeoutMs
                 << " ms (a synchronous file with I/O pending?): it is left alone";
  }
  query->Release();
  return name;
}

}  // namespace

HandleCloser::HandleCloser(const HandleCloseFlags& flags) : flags_(flags) {
  CHECK(flags_.enabled) << "the handle closer runs only when a policy enabled it";
}

std::optional<std::wstring> HandleCloser::TypeName(HANDLE handle) {
  return QueryObjectString(handle, kObjectTypeInformationClass);
}

std::optional<std::wstring> HandleCloser::ObjectName(HANDLE handle) {
  return QueryObjectString(handle, kObjectNameInformationClass);
}

const HandleCloserQueries& HandleCloser::RealQueries() {
  static constexpr HandleCloserQueries kReal = {&ListProcessHandles, &HandleCloser::ObjectName};
  return kReal;
}

void HandleCloser::SetQueriesForTesting(const HandleCloserQueries* queries) {
  g_queries_for_testing.store(queries, std::memory_order_release);
}

bool HandleCloser::Run() {
  closed_ = 0;
  filled_ = 0;
  if (GetModuleHandleW(L"verifier.dll") != nullptr) {
    LOG(INFO) << "Application Verifier is loaded: no handle is closed";
    return true;
  }
  std::vector<HANDLE> handles;
  if (!Queries().list_handles(&handles)) return false;
  // The event whose duplicates refill closed files' slots exists before the first
  // close, so that it cannot take such a slot itself.
  if ((flags_.device_api || flags_.ksec_dd) && DummyEvent() == nullptr) {
    PLOG(WARNING) << "CreateEventW: closed files' slots stay empty";
  }
  for (const HANDLE handle : handles) {
    const std::optional<std::wstring> type = TypeName(handle);
    if (!type) continue;  // gone meanwhile, or not ours to ask about
    if (!ShouldClose(handle, *type)) continue;
    Close(handle, *type == L"File");
  }
  LOG(INFO) << "closed " << closed_ << " handles, refilled " << filled_ << " file slots";
  return true;
}

bool HandleCloser::ShouldClose(HANDLE handle, const std::wstring& type) {
  if (type == L"Section") {
    if (!flags_.shell_global_counters) return false;
    const std::optional<std::wstring> name = Queries().object_name(handle);
    return name && EndsWith(*name, kShellCountersSuffix);
  }
  if (type == L"File") {
    if (!flags_.device_api && !flags_.ksec_dd) return false;
    const std::optional<std::wstring> name = BoundedFileName(handle);
    if (!name) return false;
    return (flags_.device_api && *name == L"\\Device\\DeviceApi") ||
           (flags_.ksec_dd && *name == L"\\Device\\KsecDD");
  }
  if (type == L"ALPC Port") return flags_.alpc_ports && PrepareAlpcClose();
  return false;
}

bool HandleCloser::PrepareAlpcClose() {
  const int prepared = g_alpc_prepared.load();
  if (prepared != 0) return prepared == 1;
  // Loading every locale now makes CSRSS hand over what it would otherwise send later,
  // over the port that is about to go.
  if (!EnumSystemLocalesEx(&EveryLocale, LOCALE_ALL, 0, nullptr)) {
    PLOG(WARNING) << "EnumSystemLocalesEx";
  }
  bool destroyed = false;
  const DWORD count = GetProcessHeaps(0, nullptr);
  std::vector<HANDLE> heaps(count + 16);
  const DWORD listed = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  if (listed == 0 || listed > heaps.size()) {
    PLOG(ERROR) << "GetProcessHeaps";
  } else {
    const std::optional<size_t> index =
        FindCsrssHeap(const_cast<const void* const*>(heaps.data()), listed);
    if (!index) {
      LOG(WARNING) << "no single CSRSS heap among " << listed << " heaps: ALPC ports stay open";
    } else if (!HeapDestroy(heaps[*index])) {
      PLOG(ERROR) << "HeapDestroy";
    } else {
      destroyed = true;
      SetCsrssConnected(false);
    }
  }
  g_alpc_prepared.store(destroyed ? 1 : 2);
  return destroyed;
}

void HandleCloser::Close(HANDLE handle, bool fill_slot) {
  // These handles belong to no owner of this program: the system opened them for the
  // process before the target ran, so they are closed here by hand.
  if (!SetHandleInformation(handle, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0)) {
    PLOG(WARNING) << "SetHandleInformation";
  }
  if (!CloseHandle(handle)) {
    PLOG(ERROR) << "CloseHandle";
    return;
  }
  ++closed_;
  if (fill_slot && FillSlot(handle)) ++filled_;
}

}  // namespace sandbox
