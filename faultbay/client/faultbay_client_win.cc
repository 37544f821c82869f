// The crash client: handler launch, the client globals shared with the handler, and
// the in-process crash hooks.
#include "faultbay/client/faultbay_client_win.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "base/scoped_generic.h"
#include "base/strings/utf_convert.h"
#include "faultbay/client/append_quoted_argument.h"
#include "faultbay/client/capture_caller_context_win.h"
#include "faultbay/client/exception_handoff.h"
#include "faultbay/util/secure_random_win.h"
#include "faultbay/util/win/initial_client_data_win.h"
#include "faultbay/util/win/loader_lock_win.h"
#include "faultbay/util/win/registration_protocol_win.h"

#include <versionhelpers.h>

namespace faultbay {

namespace {

// The client globals. They live for the whole process and are deliberately never
// released: the handler holds duplicates of the events and reads the handoff records
// and the critical section's address out of this process at any time, up to and
// during a crash.
HANDLE g_signal_exception = INVALID_HANDLE_VALUE;
HANDLE g_signal_non_crash_dump = INVALID_HANDLE_VALUE;
HANDLE g_non_crash_dump_done = INVALID_HANDLE_VALUE;
ExceptionHandoff g_crash_exception_information;
ExceptionHandoff g_non_crash_exception_information;
CRITICAL_SECTION g_critical_section_with_debug_info;
// Serialises dump requests without a crash; nothing in this executable makes one.
absl::Mutex* g_non_crash_dump_lock = nullptr;
std::atomic<int32_t> g_handler_startup_state{static_cast<int32_t>(HandlerStartupState::kNotReady)};
std::atomic<int32_t> g_crashed{0};

// The process's STATUS_FATAL_APP_EXIT, the code of an abort.
constexpr DWORD kStatusFatalAppExit = 0x40000015;
constexpr DWORD kStatusHeapCorruption = 0xC0000374;
// The protocol's "all access" number; MinGW's PROCESS_ALL_ACCESS is larger.
constexpr DWORD kProcessAllAccess = 0x1F0FFF;
constexpr DWORD kStartupFlags = STARTF_USESTDHANDLES | STARTF_FORCEOFFFEEDBACK;
static_assert(kStartupFlags == 0x180);

void SetHandlerStartupState(HandlerStartupState state) {
  g_handler_startup_state.store(static_cast<int32_t>(state));
}

// Sixteen letters 'A'..'Z', each equally likely: 64-bit draws above the largest
// multiple of 26 below 2^64 are drawn again.
std::wstring RandomLetters() {
  constexpr uint64_t kLargestUnbiased = 0xFFFFFFFFFFFFFFEFull;
  static_assert((kLargestUnbiased + 1) % 26 == 0);
  std::wstring letters;
  while (letters.size() < 16) {
    uint64_t r = 0;
    SecureRandomBytes(&r, sizeof(r));
    if (r > kLargestUnbiased) continue;
    letters.push_back(static_cast<wchar_t>(L'A' + r % 26));
  }
  return letters;
}

bool EndsWithCaseInsensitive(const std::wstring& text, const std::wstring& suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](wchar_t a, wchar_t b) { return towlower(a) == towlower(b); });
}

// What the launch thread needs; owned by LaunchHandlerProcess.
struct HandlerLaunchRequest {
  std::wstring handler;
  std::wstring database;
  std::wstring metrics_dir;
  std::string url;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> arguments;
  std::vector<std::wstring> attachments;
  std::vector<HANDLE> inherited_handles;
  std::wstring pipe_name;
  base::win::ScopedHandle first_pipe_instance;
};

using InitializeProcThreadAttributeListFunction =
    BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags, PSIZE_T size);
using UpdateProcThreadAttributeFunction =
    BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute,
                  PVOID value, SIZE_T size, PVOID previous_value, PSIZE_T return_size);
using DeleteProcThreadAttributeListFunction = VOID(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST list);

template <typename Function>
Function LookUpKernel32(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (!kernel32) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

// An initialised attribute list, deleted (when the system has the call) and freed.
class ProcThreadAttributeList {
 public:
  explicit ProcThreadAttributeList(DeleteProcThreadAttributeListFunction delete_function)
      : delete_function_(delete_function) {}
  ProcThreadAttributeList(const ProcThreadAttributeList&) = delete;
  ProcThreadAttributeList& operator=(const ProcThreadAttributeList&) = delete;
  ~ProcThreadAttributeList() {
    if (initialized_ && delete_function_) delete_function_(get());
  }

  void Allocate(size_t size) { storage_ = std::make_unique<uint8_t[]>(size); }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }
  void set_initialized() { initialized_ = true; }

 private:
  DeleteProcThreadAttributeListFunction delete_function_;
  std::unique_ptr<uint8_t[]> storage_;
  bool initialized_ = false;
};

void AddUniqueHandle(std::vector<HANDLE>* handles, HANDLE handle) {
  if (std::find(handles->begin(), handles->end(), handle) == handles->end()) {
    handles->push_back(handle);
  }
}

// A standard handle is worth inheriting only when it is a real file or pipe; a
// console handle means nothing in the handler. It must also already be inheritable:
// CreateProcess refuses a handle list that names a non-inheritable handle, and the
// caller's choice not to share it is kept.
bool IsInheritableStandardHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) return false;
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT);
}

[[nodiscard]] bool LaunchHandlerProcessInternal(HandlerLaunchRequest* request) {
  CHECK(!IsCurrentThreadLoaderLockOwner()) << "handler launch under the loader lock";

  std::wstring command_line;
  AppendQuotedArgument(request->handler, &command_line);
  for (const std::string& argument : request->arguments) {
    AppendQuotedArgument(UTF8ToWide(argument), &command_line);
  }
  auto append_option = [&command_line](const wchar_t* name, const std::wstring& value) {
    AppendQuotedArgument(std::wstring(L"--") + name + L"=" + value, &command_line);
  };
  if (!request->database.empty()) append_option(L"database", request->database);
  if (!request->metrics_dir.empty()) append_option(L"metrics-dir", request->metrics_dir);
  if (!request->url.empty()) append_option(L"url", UTF8ToWide(request->url));
  for (const auto& [key, value] : request->annotations) {
    append_option(L"annotation", UTF8ToWide(key) + L"=" + UTF8ToWide(value));
  }
  for (const std::wstring& attachment : request->attachments) {
    append_option(L"attachment", attachment);
  }

  // The handler's handle to this process, inherited.
  base::win::ScopedHandle self(OpenProcess(kProcessAllAccess, TRUE, GetCurrentProcessId()));
  if (!self.is_valid()) {
    PLOG(ERROR) << "OpenProcess";
    return false;
  }

  InitialClientData initial_client_data(
      g_signal_exception, g_signal_non_crash_dump, g_non_crash_dump_done,
      request->first_pipe_instance.get(), self.get(),
      reinterpret_cast<uintptr_t>(&g_crash_exception_information),
      reinterpret_cast<uintptr_t>(&g_non_crash_exception_information),
      reinterpret_cast<uintptr_t>(&g_critical_section_with_debug_info));
  append_option(L"initial-client-data", UTF8ToWide(initial_client_data.StringRepresentation()));

  STARTUPINFOEXW startup_info = {};
  startup_info.StartupInfo.dwFlags = kStartupFlags;
  startup_info.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup_info.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup_info.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  static const auto initialize_list =
      LookUpKernel32<InitializeProcThreadAttributeListFunction>("InitializeProcThreadAttributeList");
  static const auto update_list =
      LookUpKernel32<UpdateProcThreadAttributeFunction>("UpdateProcThreadAttribute");
  static const auto delete_list =
      LookUpKernel32<DeleteProcThreadAttributeListFunction>("DeleteProcThreadAttributeList");

  static_assert(sizeof(STARTUPINFOW) == 104 && sizeof(STARTUPINFOEXW) == 112);
  ProcThreadAttributeList attribute_list(delete_list);
  std::vector<HANDLE> handle_list;
  DWORD creation_flags = 0;
  if (!initialize_list || !update_list) {
    // Without the attribute list every inheritable handle goes to the handler.
    startup_info.StartupInfo.cb = sizeof(STARTUPINFOW);
  } else {
    startup_info.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    SIZE_T size = 0;
    if (initialize_list(nullptr, 1, 0, &size)) {
      LOG(ERROR) << "InitializeProcThreadAttributeList (size) succeeded, expected failure";
      return false;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      PLOG(ERROR) << "InitializeProcThreadAttributeList (size)";
      return false;
    }
    attribute_list.Allocate(size);
    if (!initialize_list(attribute_list.get(), 1, 0, &size)) {
      PLOG(ERROR) << "InitializeProcThreadAttributeList";
      return false;
    }
    attribute_list.set_initialized();
    startup_info.lpAttributeList = attribute_list.get();

    // Only these handles reach the handler, whatever else in this process is
    // inheritable.
    handle_list = {g_signal_exception, g_signal_non_crash_dump, g_non_crash_dump_done,
                   request->first_pipe_instance.get(), self.get()};
    for (HANDLE standard : {startup_info.StartupInfo.hStdInput,
                            startup_info.StartupInfo.hStdOutput,
                            startup_info.StartupInfo.hStdError}) {
      if (IsInheritableStandardHandle(standard)) AddUniqueHandle(&handle_list, standard);
    }
    for (HANDLE extra : request->inherited_handles) {
      if (!SetHandleInformation(extra, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        PLOG(ERROR) << "SetHandleInformation";
        continue;
      }
      AddUniqueHandle(&handle_list, extra);
    }
    static_assert(sizeof(HANDLE) == 8);
    if (!update_list(attribute_list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                     handle_list.data(), handle_list.size() * sizeof(HANDLE), nullptr,
                     nullptr)) {
      PLOG(ERROR) << "UpdateProcThreadAttribute";
      return false;
    }
    creation_flags = EXTENDED_STARTUPINFO_PRESENT;
  }

  // rundll32 finds its DLL argument through the command line's own first element;
  // with an application name it would see a different argv[0].
  const wchar_t* application_name =
      EndsWithCaseInsensitive(request->handler, L"rundll32.exe") ? nullptr
                                                                  : request->handler.c_str();
  PROCESS_INFORMATION process_information = {};
  if (!CreateProcessW(application_name, command_line.data(), nullptr, nullptr, TRUE,
                      creation_flags, nullptr, nullptr, &startup_info.StartupInfo,
                      &process_information)) {
    PLOG(ERROR) << "CreateProcess";
    return false;
  }
  base::win::ScopedHandle(process_information.hThread).Close();
  base::win::ScopedHandle handler_process(process_information.hProcess);

  // The first instance is the handler's now; this process must not keep its end, or
  // the ping below could never tell a dead handler from a slow one.
  request->first_pipe_instance.Close();

  // Bounded (kHandlerExchangeTimeoutMs): a process that took the pipe but is no
  // handler, or a handler that hangs before it serves, must not hold this thread.
  RegistrationReply reply;
  if (!SendToHandlerServer(request->pipe_name, HandlerRequest::Ping(), &reply)) {
    // Whatever runs there holds this process's handle and events, and will never be
    // asked for a dump: it goes.
    LOG(ERROR) << "the handler did not answer its launch ping, terminating it";
    if (!TerminateProcess(handler_process.get(), kTerminationCodeHandlerUnresponsive))
      PLOG(ERROR) << "TerminateProcess";
    return false;
  }
  // The handler runs on its own; nothing here waits for it.
  return true;
}

[[nodiscard]] bool LaunchHandlerProcess(std::unique_ptr<HandlerLaunchRequest> request) {
  bool result = LaunchHandlerProcessInternal(request.get());
  SetHandlerStartupState(result ? HandlerStartupState::kSucceeded
                                : HandlerStartupState::kFailed);
  return result;
}

DWORD WINAPI LaunchHandlerThread(void* parameter) {
  std::unique_ptr<HandlerLaunchRequest> request(static_cast<HandlerLaunchRequest*>(parameter));
  return LaunchHandlerProcess(std::move(request)) ? 0 : 1;
}

[[noreturn]] void TerminateWithoutDump() {
  TerminateProcess(GetCurrentProcess(), kTerminationCodeCrashNoDump);
  for (;;) SleepEx(INFINITE, FALSE);
}

}  // namespace

FaultbayClient::FaultbayClient() = default;

FaultbayClient::~FaultbayClient() {
  if (vectored_handler_) RemoveVectoredExceptionHandler(vectored_handler_);
}

bool FaultbayClient::LaunchHandler(const std::wstring& handler, const std::wstring& database,
                                   const std::wstring& metrics_dir, const std::string& url,
                                   const std::map<std::string, std::string>& annotations,
                                   const std::vector<std::string>& arguments,
                                   bool asynchronous_start,
                                   const std::vector<std::wstring>& attachments,
                                   const std::vector<HANDLE>& inherited_handles) {
  wchar_t base_name[64];
  swprintf(base_name, 64, L"\\\\.\\pipe\\faultbay_%lu_", GetCurrentProcessId());
  base::win::ScopedHandle first_pipe_instance;
  DWORD last_error = 0;
  // A fresh random name each time: a collision means someone else holds the name.
  for (int attempt = 0; attempt < 5 && !first_pipe_instance.is_valid(); ++attempt) {
    pipe_name_ = base_name + RandomLetters();
    first_pipe_instance.Set(CreatePipeInstance(pipe_name_, true));
    last_error = GetLastError();
  }
  CHECK(first_pipe_instance.is_valid())
      << "CreateNamedPipe: " << logging::ErrorCodeText(last_error);

  // Inheritable, so that the launched handler gets its own copies.
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  g_signal_exception = CreateEventW(&inheritable, FALSE, FALSE, nullptr);
  g_signal_non_crash_dump = CreateEventW(&inheritable, FALSE, FALSE, nullptr);
  g_non_crash_dump_done = CreateEventW(&inheritable, FALSE, FALSE, nullptr);
  if (!g_signal_exception || !g_signal_non_crash_dump || !g_non_crash_dump_done) {
    PLOG(ERROR) << "CreateEvent";
  }

  if (!InitDebugCriticalSection(&g_critical_section_with_debug_info)) {
    // The handler does not rely on it; a plain one keeps the address meaningful.
    InitializeCriticalSection(&g_critical_section_with_debug_info);
  }
  if (!g_non_crash_dump_lock) g_non_crash_dump_lock = new absl::Mutex();

  SetUnhandledExceptionFilter(&OnUnhandledException);
  // First in the chain: heap corruption must be seen before anything else can
  // swallow it.
  void* previous_handler = vectored_handler_;
  vectored_handler_ = AddVectoredExceptionHandler(1, &OnHeapCorruption);
  if (!vectored_handler_) PLOG(ERROR) << "AddVectoredExceptionHandler";
  CHECK(!vectored_handler_ || vectored_handler_ != previous_handler)
      << "the vectored handler was registered twice";
  if (previous_handler) RemoveVectoredExceptionHandler(previous_handler);
  signal(SIGABRT, &OnAbortSignal);

  auto request = std::make_unique<HandlerLaunchRequest>();
  request->handler = handler;
  request->database = database;
  request->metrics_dir = metrics_dir;
  request->url = url;
  request->annotations = annotations;
  request->arguments = arguments;
  request->attachments = attachments;
  request->inherited_handles = inherited_handles;
  request->pipe_name = pipe_name_;
  request->first_pipe_instance = std::move(first_pipe_instance);

  if (!asynchronous_start) return LaunchHandlerProcess(std::move(request));

  HANDLE thread = CreateThread(nullptr, 0, &LaunchHandlerThread, request.get(), 0, nullptr);
  if (!thread) {
    PLOG(ERROR) << "CreateThread";
    SetHandlerStartupState(HandlerStartupState::kFailed);
    return false;
  }
  (void)request.release();  // the thread owns it now
  launch_thread_.Set(thread);
  return true;
}

HandlerStartupState GetHandlerStartupState() {
  return static_cast<HandlerStartupState>(g_handler_startup_state.load());
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception_pointers) {
  // An asynchronous launch may still be under way.
  while (GetHandlerStartupState() == HandlerStartupState::kNotReady) Sleep(1);

  if (GetHandlerStartupState() == HandlerStartupState::kFailed) {
    LOG(ERROR) << "crash server failed to launch, self-terminating";
    TerminateWithoutDump();
  }

  // One dump per process: a second crashing thread parks here for good, so that the
  // handler reads a handoff record that nobody overwrites.
  if (g_crashed.exchange(1) != 0) {
    for (;;) SleepEx(INFINITE, FALSE);
  }

  g_crash_exception_information.thread_id = GetCurrentThreadId();
  g_crash_exception_information.exception_pointers =
      reinterpret_cast<uintptr_t>(exception_pointers);
  // SetEvent is a full barrier: the handler sees the record complete.
  SetEvent(g_signal_exception);

  // The handler terminates this process while it sleeps.
  Sleep(kCrashHandlerWaitMs);
  LOG(ERROR) << "crash server did not respond, self-terminating";
  TerminateWithoutDump();
}

LONG WINAPI OnHeapCorruption(EXCEPTION_POINTERS* exception_pointers) {
  if (exception_pointers && exception_pointers->ExceptionRecord &&
      exception_pointers->ExceptionRecord->ExceptionCode == kStatusHeapCorruption) {
    OnUnhandledException(exception_pointers);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void OnAbortSignal(int signal) {
  CONTEXT context;
  CaptureCallerContext(&context);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = kStatusFatalAppExit;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  EXCEPTION_POINTERS pointers = {&record, &context};
  OnUnhandledException(&pointers);
}

bool InitDebugCriticalSection(CRITICAL_SECTION* critical_section) {
  if (!IsWindowsVersionOrGreater(6, 2, 0)) {
    // Before Windows 8 every critical section gets debug info anyway.
    InitializeCriticalSection(critical_section);
    return true;
  }
  using InitializeCriticalSectionExFunction =
      BOOL(WINAPI*)(LPCRITICAL_SECTION section, DWORD spin_count, DWORD flags);
  static const auto initialize =
      LookUpKernel32<InitializeCriticalSectionExFunction>("InitializeCriticalSectionEx");
  if (!initialize) {
    LOG(ERROR) << "InitializeCriticalSectionEx not found";
    return false;
  }
  if (!initialize(critical_section, 0, RTL_CRITICAL_SECTION_FLAG_FORCE_DEBUG_INFO)) {
    PLOG(ERROR) << "InitializeCriticalSectionEx";
    return false;
  }
  return true;
}

}  // namespace faultbay
