// HandlerTestClient: a crash client that registers with a running crash handler over
// its pipe, as the browser's child processes do, for the handler's tests, benchmark
// and demonstration.
//
//   faultbay::HandlerTestClient client;
//   if (!client.Register(pipe_name)) return 1;
//   client.InstallCrashFilter();      // a crash now goes to the handler
//   *static_cast<volatile int*>(nullptr) = 0;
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
  CRITICAL_SECTION critical_section_;
};

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_TEST_HANDLER_TEST_CLIENT_WIN_H_
