// The fallback handler's launcher (see fallback_launcher_win.h).
#include "quasar/app/fallback_launcher_win.h"

#include <stddef.h>

#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/win/handle_verifier_win.h"
#include "quasar/app/unsigned_decimal_text.h"

#include <winternl.h>

namespace quasar {

namespace {

// The process heap is the one the process environment block names (GetProcessHeap
// reads it there, and so do the system's own allocations). Swapping it is the only way
// to keep CreateProcessW's allocations off a heap that is locked or damaged.
HANDLE* ProcessHeapSlot() {
  // PEB.ProcessHeap; winternl.h calls it Reserved4[1].
  static_assert(offsetof(PEB, Reserved4) + sizeof(PVOID) == 0x30);
  PEB* peb = reinterpret_cast<TEB*>(NtCurrentTeb())->ProcessEnvironmentBlock;
  return reinterpret_cast<HANDLE*>(&peb->Reserved4[1]);
}

// Makes `heap` the process heap for this object's life. A block that the system
// allocated meanwhile and frees after it goes back to the wrong heap; that is accepted
// here, in a process that is about to be ended.
class ScopedProcessHeapSwap {
 public:
  explicit ScopedProcessHeapSwap(HANDLE heap) : slot_(ProcessHeapSlot()), saved_(*slot_) {
    if (heap) *slot_ = heap;
  }
  ScopedProcessHeapSwap(const ScopedProcessHeapSwap&) = delete;
  ScopedProcessHeapSwap& operator=(const ScopedProcessHeapSwap&) = delete;
  ~ScopedProcessHeapSwap() { *slot_ = saved_; }

 private:
  HANDLE* const slot_;
  const HANDLE saved_;
};

}  // namespace

// Splits starting the fallback process into a part done while healthy and a part done during a
// crash. Initialize has to succeed before LaunchAndWait runs, which then only fills in members
// that already exist. The object must stay at one address, because the startup info, the attribute
// list and the command line text refer to its members. Crashing threads meet at launching_thread_:
// the first one launches, and the others wait for its event and share its result.
FallbackLauncher::AttributeList::~AttributeList() {
  if (exists()) DeleteProcThreadAttributeList(get());
}

bool FallbackLauncher::AttributeList::Create(DWORD attribute_count) {
  if (exists()) return false;
  SIZE_T size = 0;
  // The size query fails by design (ERROR_INSUFFICIENT_BUFFER) and reports the size.
  (void)InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &size);
  if (size == 0) return false;
  auto storage = std::make_unique<uint8_t[]>(size);
  if (!InitializeProcThreadAttributeList(
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get()), attribute_count, 0,
          &size)) {
    return false;
  }
  // Kept only after initialisation succeeds, so exists() also tells the destructor that there is a
  // list to delete.
  storage_ = std::move(storage);
  size_ = size;
  return true;
}

FallbackLauncher::FallbackLauncher() { startup_info_.StartupInfo.cb = sizeof(STARTUPINFOEXW); }

FallbackLauncher::~FallbackLauncher() = default;

bool FallbackLauncher::Initialize(const CommandLine& base, const std::wstring& database) {
  // ScopedHandle::Set closes a handle held before, keeping the last-error value.
  self_handle_.Set(OpenProcess(kSelfHandleAccess, TRUE, GetCurrentProcessId()));
  if (!self_handle_.is_valid()) return false;

  if (startup_info_.StartupInfo.cb != sizeof(STARTUPINFOEXW) || !attribute_list_.Create(1))
    return false;
  startup_info_.lpAttributeList = attribute_list_.get();
  inherited_handles_[0] = self_handle_.get();
  if (!UpdateProcThreadAttribute(attribute_list_.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited_handles_, sizeof(inherited_handles_), nullptr,
                                 nullptr)) {
    return false;
  }

  // What the crash path would otherwise create on first use: the event that
  // serialises crashing threads, and the handle verifier through which it closes
  // the new process's handles.
  launch_done_.Set(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!launch_done_.is_valid()) return false;
  // Growable; its first megabyte is committed now.
  reserve_heap_.reset(HeapCreate(0, 1 << 20, 0));
  if (!reserve_heap_.is_valid()) return false;
  (void)base::win::GetVerifier();

  CommandLine command_line = base;
  command_line.AddSwitch("database", database);
  command_line.AddSwitchAscii(
      "exception-pointers",
      std::to_string(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&exception_pointers_))));
  command_line.AddSwitchAscii(
      "process",
      std::to_string(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(self_handle_.get()))));
  command_line_ = command_line.ToString() + L" --thread=";
  command_line_.append(kReservedCharacters, L'\0');
  return true;
}

uint32_t FallbackLauncher::LaunchAndWait(const EXCEPTION_POINTERS* pointers) {
  const uint32_t thread_id = GetCurrentThreadId();
  uint32_t launching = 0;
  if (!launching_thread_.compare_exchange_strong(launching, thread_id)) {
    // A crash inside this thread's own launch: let the system end the process.
    if (launching == thread_id) return EXCEPTION_CONTINUE_SEARCH;
    if (WaitForSingleObject(launch_done_.get(), INFINITE) != WAIT_OBJECT_0) logging::HardCrash();
    return launch_result_.load();
  }

  wchar_t* reserved = command_line_.data() + command_line_.size() - kReservedCharacters;
  (void)FormatUnsignedDecimal(thread_id, reserved, kReservedCharacters);
  static_assert(sizeof(exception_pointers_) == sizeof(EXCEPTION_POINTERS));
  exception_pointers_.exception_record =
      pointers ? reinterpret_cast<uintptr_t>(pointers->ExceptionRecord) : 0;
  exception_pointers_.context_record =
      pointers ? reinterpret_cast<uintptr_t>(pointers->ContextRecord) : 0;

  PROCESS_INFORMATION process_information = {};
  uint32_t result;
  BOOL created;
  {
    ScopedProcessHeapSwap heap_swap(reserve_heap_.get());
    created = CreateProcessW(nullptr, command_line_.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                             &startup_info_.StartupInfo, &process_information);
    result = created ? 0 : GetLastError();
  }
  if (created) {
    base::win::ScopedHandle process(process_information.hProcess);
    base::win::ScopedHandle thread(process_information.hThread);
    DWORD exit_code = 0;
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.get(), &exit_code)) {
      logging::HardCrash();
    }
    result = exit_code;
  }
  launch_result_.store(result);
  (void)SetEvent(launch_done_.get());
  return result;
}

}  // namespace quasar
