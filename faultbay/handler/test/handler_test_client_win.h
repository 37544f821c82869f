// HandlerTestClient: a crash client that registers with a running crash handler over
// its pipe, as the browser's child processes do, for the handler's tests, benchmark
// and demonstration.
//
//   faultbay::HandlerTestClient client;
//   if (!client.Register(pipe_name)) return 1;
//   client.InstallCrashFilter();      // a crash now goes to the handler
//   *static_cast<volatile int*>(nullptr) = 0;
//
//   // Or a dump without a crash: the handler writes a report and lets the process go on.
//   if (client.RequestDump(0x4B530001, 60000) != DumpRequestResult::kDone) ...
//
// The handler is given the addresses of this process's crash ExceptionHandoff, of its
// dump-request ExceptionHandoff and of its debug critical section, and answers with
// three events duplicated into this process. A crashing thread fills the crash
// handoff, sets the crash event and waits for the handler to terminate the process;
// if the handler does not act within a minute the process ends itself with
// 0xFFFF7001.
//
// The hostile variants (a handoff that points to freed memory, a thread id that does
// not exist, a crash event set twice) are built from the pieces below.
#ifndef FAULTBAY_HANDLER_TEST_HANDLER_TEST_CLIENT_WIN_H_
#define FAULTBAY_HANDLER_TEST_HANDLER_TEST_CLIENT_WIN_H_

#include <stdint.h>

#include <string>

#include "base/win/windows_include.h"
#include "faultbay/client/exception_handoff.h"

namespace faultbay {

// How a dump request without a crash ended.
enum class DumpRequestResult {
  kDone,           // the handler wrote its report and set the dump-done event
  kNotRegistered,  // no successful Register yet
  kSignalFailed,   // SetEvent on the dump-request event failed
  kTimedOut,       // the dump-done event was not set in time
  kWaitFailed,     // waiting for the dump-done event failed
};

// "done", "not-registered", "signal-failed", "timed-out", "wait-failed".
const char* DumpRequestResultName(DumpRequestResult result);

class HandlerTestClient {
 public:
  HandlerTestClient();
  HandlerTestClient(const HandlerTestClient&) = delete;
  HandlerTestClient& operator=(const HandlerTestClient&) = delete;
  // The events stay open: the process is expected to end by a crash.
  ~HandlerTestClient() = default;

  // Registers this process with the handler at `pipe_name`. `crash_handoff_address`
  // is the address sent as the crash ExceptionHandoff; 0 means this object's own
  // record. False (logged) when the handler refused or did not answer.
  [[nodiscard]] bool Register(const std::wstring& pipe_name, uint64_t crash_handoff_address = 0);

  // Makes this client the process's unhandled-exception filter (one client per
  // process).
  void InstallCrashFilter();

  // What a crashing thread does, without a crash: fills the crash handoff with the
  // given thread id and exception pointers and sets the crash event.
  void SignalCrash(uint32_t thread_id, EXCEPTION_POINTERS* exception_pointers);

  // Asks the handler for a dump of this process without a crash, as seen from the
  // calling thread: its registers where this function captured them and an exception
  // record with `exception_code`; then waits up to `timeout_ms` for the handler to
  // finish. The handler holds every other thread while it writes the report. One
  // request at a time (the dump handoff is shared by the process's requests).
  [[nodiscard]] DumpRequestResult RequestDump(uint32_t exception_code, DWORD timeout_ms);

  HANDLE crash_event() const { return crash_event_; }
  HANDLE dump_request_event() const { return dump_request_event_; }
  HANDLE dump_done_event() const { return dump_done_event_; }
  ExceptionHandoff* crash_handoff() { return &crash_handoff_; }
  // The record a dump request without a crash hands over; fill it before setting
  // dump_request_event().
  ExceptionHandoff* dump_handoff() { return &dump_handoff_; }

 private:
  static LONG WINAPI OnCrash(EXCEPTION_POINTERS* exception_pointers);

  // Events valid in this process, from the registration reply.
  HANDLE crash_event_ = nullptr;
  HANDLE dump_request_event_ = nullptr;
  HANDLE dump_done_event_ = nullptr;
  ExceptionHandoff crash_handoff_ = {};
  ExceptionHandoff dump_handoff_ = {};
  // What a dump request hands over through dump_handoff_.
  EXCEPTION_RECORD dump_record_ = {};
  CONTEXT dump_context_ = {};
  EXCEPTION_POINTERS dump_pointers_ = {};
  CRITICAL_SECTION critical_section_;
};

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_TEST_HANDLER_TEST_CLIENT_WIN_H_
