// A pipe-registered crash client for tests and demonstrations (see
// handler_test_client_win.h).
#include "faultbay/handler/test/handler_test_client_win.h"

#include <atomic>

#include "base/logging.h"
#include "faultbay/util/win/registration_protocol_win.h"

namespace faultbay {

namespace {

// The exception filter is a plain callback without an object argument, so OnCrash finds its client
// here. A later InstallCrashFilter replaces the earlier client.
std::atomic<HandlerTestClient*> g_client{nullptr};
// Becomes 1 with the first crash and is not reset, so one process hands over at most one crash.
std::atomic<int32_t> g_crashed{0};

constexpr DWORD kCrashNoDumpCode = 0xFFFF7001;

}  // namespace

// Register sends the address of this section to the handler, so it is initialised together with
// the object.
HandlerTestClient::HandlerTestClient() { InitializeCriticalSection(&critical_section_); }

bool HandlerTestClient::Register(const std::wstring& pipe_name, uint64_t crash_handoff_address) {
  if (crash_handoff_address == 0)
    crash_handoff_address = reinterpret_cast<uintptr_t>(&crash_handoff_);
  // The request carries addresses in this process, not copies. The object must therefore stay
  // alive and unmoved for as long as the handler may read from it.
  const HandlerRequest request = HandlerRequest::Register(
      GetCurrentProcessId(), crash_handoff_address, reinterpret_cast<uintptr_t>(&dump_handoff_),
      reinterpret_cast<uintptr_t>(&critical_section_));
  RegistrationReply reply = {};
  if (!SendToHandlerServer(pipe_name, request, &reply)) return false;
  // All three events are checked before any is stored, so a refused reply leaves the members as
  // they were.
  if (reply.request_crash_dump_event == 0 || reply.request_non_crash_dump_event == 0 ||
      reply.non_crash_dump_completed_event == 0) {
    LOG(ERROR) << "registration reply without events";
    return false;
  }
  // Handle values are 32-bit on the wire and sign-extended, as handles are.
  crash_event_ = reinterpret_cast<HANDLE>(
      static_cast<intptr_t>(static_cast<int32_t>(reply.request_crash_dump_event)));
  // For example, 0xFFFFFFFE becomes -2 as a 32-bit value and then 0xFFFFFFFFFFFFFFFE as a handle;
  // widening it unsigned would name a different handle.
  dump_request_event_ = reinterpret_cast<HANDLE>(
      static_cast<intptr_t>(static_cast<int32_t>(reply.request_non_crash_dump_event)));
  dump_done_event_ = reinterpret_cast<HANDLE>(
      static_cast<intptr_t>(static_cast<int32_t>(reply.non_crash_dump_completed_event)));
  return true;
}

const char* DumpRequestResultName(DumpRequestResult result) {
  switch (result) {
    case DumpRequestResult::kDone:
      return "done";
    case DumpRequestResult::kNotRegistered:
      return "not-registered";
    case DumpRequestResult::kSignalFailed:
      return "signal-failed";
    case DumpRequestResult::kTimedOut:
      return "timed-out";
    case DumpRequestResult::kWaitFailed:
      return "wait-failed";
  }
  return "unknown";
}

// No exception is raised: the record is made up from the given code and the context captured here.
// The record, context and pointers are members, so they still exist if the wait times out and this
// call returns. Calls share them, so only one request may run at a time.
DumpRequestResult HandlerTestClient::RequestDump(uint32_t exception_code, DWORD timeout_ms) {
  if (dump_request_event_ == nullptr || dump_done_event_ == nullptr) {
    LOG(ERROR) << "dump requested before a registration";
    return DumpRequestResult::kNotRegistered;
  }
  RtlCaptureContext(&dump_context_);
  dump_record_ = {};
  dump_record_.ExceptionCode = exception_code;
  dump_record_.ExceptionAddress = reinterpret_cast<void*>(dump_context_.Rip);
  dump_pointers_.ExceptionRecord = &dump_record_;
  dump_pointers_.ContextRecord = &dump_context_;
  // The hand-off is filled before the event is set, because the handler may read it as soon as it
  // wakes.
  dump_handoff_.thread_id = GetCurrentThreadId();
  dump_handoff_.exception_pointers = reinterpret_cast<uintptr_t>(&dump_pointers_);
  if (!SetEvent(dump_request_event_)) {
    PLOG(ERROR) << "SetEvent dump request";
    return DumpRequestResult::kSignalFailed;
  }
  const DWORD wait = WaitForSingleObject(dump_done_event_, timeout_ms);
  if (wait == WAIT_OBJECT_0) return DumpRequestResult::kDone;
  if (wait == WAIT_TIMEOUT) {
    LOG(ERROR) << "the handler did not finish the dump within " << timeout_ms << " ms";
    return DumpRequestResult::kTimedOut;
  }
  PLOG(ERROR) << "WaitForSingleObject dump done";
  return DumpRequestResult::kWaitFailed;
}

void HandlerTestClient::InstallCrashFilter() {
  // Stored before the filter is installed; a crash between the two steps in the other order would
  // find no client and sleep for ever.
  g_client.store(this);
  SetUnhandledExceptionFilter(&HandlerTestClient::OnCrash);
}

void HandlerTestClient::SignalCrash(uint32_t thread_id, EXCEPTION_POINTERS* exception_pointers) {
  crash_handoff_.thread_id = thread_id;
  // Written before SetEvent for the same reason as in RequestDump. The pointer is passed as a
  // number and is only meaningful in this process's address space.
  crash_handoff_.exception_pointers = reinterpret_cast<uintptr_t>(exception_pointers);
  SetEvent(crash_event_);
}

LONG WINAPI HandlerTestClient::OnCrash(EXCEPTION_POINTERS* exception_pointers) {
  HandlerTestClient* client = g_client.load();
  // Only the first crashing thread hands its crash over; later ones wait for the end.
  if (client == nullptr || g_crashed.exchange(1) != 0) SleepEx(INFINITE, FALSE);
  // client cannot be null here, since the branch above never returns from its sleep.
  client->SignalCrash(GetCurrentThreadId(), exception_pointers);
  // Staying in the filter keeps the exception pointers valid while the handler reads them. The
  // handler is expected to end the process during this minute.
  Sleep(60000);
  // Reached only when that did not happen; the separate exit code tells it from a handled crash.
  TerminateProcess(GetCurrentProcess(), kCrashNoDumpCode);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace faultbay
