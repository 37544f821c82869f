// The in-process half of crash capture.
//
// FaultbayClient::LaunchHandler starts a crash handler process and makes this
// process its first client: it creates the handler's pipe and the three events, hands
// them to the new process on its command line (see InitialClientData), installs the
// crash hooks below and checks that the handler answers a ping.
//
//   faultbay::FaultbayClient client;
//   if (!client.LaunchHandler(exe, database, L"", url, annotations, arguments,
//                             /*asynchronous_start=*/false, {}, {})) { ... }
//
// The crash hooks (an unhandled-exception filter, a first-chance vectored handler for
// heap corruption and a SIGABRT handler) all end in OnUnhandledException: it records
// the faulting thread and exception pointers in the crash ExceptionHandoff, sets the
// crash event and waits for the handler to capture the process and terminate it.
//
// The events, handoff records and debug critical section are process-wide globals
// that live for the whole process; the FaultbayClient object may be destroyed right
// after the launch and the hooks stay in force.
#ifndef FAULTBAY_CLIENT_FAULTBAY_CLIENT_WIN_H_
#define FAULTBAY_CLIENT_FAULTBAY_CLIENT_WIN_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

namespace faultbay {

// Exit code of a client that crashed while no handler could take the crash (its
// launch failed, or the handler did not terminate it within a minute).
inline constexpr uint32_t kTerminationCodeCrashNoDump = 0xFFFF7001;

// Exit code of a launched handler that did not answer its launch ping in time; the
// launching client terminates it.
inline constexpr uint32_t kTerminationCodeHandlerUnresponsive = 0xFFFF7003;

// How long a crashing thread waits for the handler to terminate the process.
inline constexpr DWORD kCrashHandlerWaitMs = 60000;

enum class HandlerStartupState : int32_t {
  kNotReady = 0,
  kSucceeded = 1,
  kFailed = 2,
};

class FaultbayClient {
 public:
  FaultbayClient();
  FaultbayClient(const FaultbayClient&) = delete;
  FaultbayClient& operator=(const FaultbayClient&) = delete;
  // Removes the heap-corruption handler and closes the launch thread's handle. Waits
  // for nothing: the handler process, the globals and the unhandled-exception filter
  // outlive the object.
  ~FaultbayClient();

  // Starts the handler `handler` (a wide path) as this process's crash handler, with
  // "--database=", "--metrics-dir=", "--url=", one "--annotation=KEY=VALUE" per
  // annotation (map order) and one "--attachment=" per attachment, each only when not
  // empty, after the extra `arguments` (UTF-8), and "--initial-client-data=" last.
  // `inherited_handles` are made inheritable and passed to the handler as well.
  // Synchronous: returns whether the handler started and answered a ping. With
  // `asynchronous_start` the launch runs on a new thread and true means only that the
  // thread started; a crash meanwhile waits until the launch has finished.
  // Must be called once per process.
  [[nodiscard]] bool LaunchHandler(const std::wstring& handler, const std::wstring& database,
                                   const std::wstring& metrics_dir, const std::string& url,
                                   const std::map<std::string, std::string>& annotations,
                                   const std::vector<std::string>& arguments,
                                   bool asynchronous_start,
                                   const std::vector<std::wstring>& attachments,
                                   const std::vector<HANDLE>& inherited_handles);

  // The handler's pipe name, once LaunchHandler has chosen it.
  const std::wstring& pipe_name() const { return pipe_name_; }

 private:
  std::wstring pipe_name_;
  base::win::ScopedHandle launch_thread_;
  void* vectored_handler_ = nullptr;
};

// The unhandled-exception filter. Hands the exception to the handler and does not
// return: the handler terminates the process, or, when there is none (or it does not
// act within kCrashHandlerWaitMs), the process ends itself with
// kTerminationCodeCrashNoDump. Only the first crashing thread signals the handler;
// any later one blocks forever.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception_pointers);

// First-chance vectored handler: passes STATUS_HEAP_CORRUPTION to
// OnUnhandledException (the heap raises it in a way that bypasses the unhandled
// exception filter) and returns EXCEPTION_CONTINUE_SEARCH for everything else.
LONG WINAPI OnHeapCorruption(EXCEPTION_POINTERS* exception_pointers);

// SIGABRT handler: turns the abort into STATUS_FATAL_APP_EXIT at the caller's context
// and hands it to OnUnhandledException.
void OnAbortSignal(int signal);

// Initialises `critical_section` with debug info forced (Windows 8 and later), so
// that it is linked into the process's list of critical sections. False, with a log
// line, when InitializeCriticalSectionEx fails.
[[nodiscard]] bool InitDebugCriticalSection(CRITICAL_SECTION* critical_section);

// State of the handler launch, as crashing threads see it.
HandlerStartupState GetHandlerStartupState();

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_FAULTBAY_CLIENT_WIN_H_
