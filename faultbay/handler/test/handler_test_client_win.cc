// A pipe-registered crash client for tests and demonstrations (see
// handler_test_client_win.h).
#include "faultbay/handler/test/handler_test_client_win.h"

#include <atomic>

#include "base/logging.h"
#include "faultbay/util/win/registration_protocol_win.h"

namespace faultbay {

namespace {

std::atomic<HandlerTestClient*> g_client{nullptr};
std::atomic<int32_t> g_crashed{0};

constexpr DWORD kCrashNoDumpCode = 0xFFFF7001;

}  // namespace

HandlerTestClient::HandlerTestClient() { InitializeCriticalSection(&critical_section_); }

bool HandlerTestClient::Register(const std::wstring& pipe_name, uint64_t crash_handoff_address) {
  if (crash_handoff_address == 0)
    crash_handoff_address = reinterpret_cast<uintptr_t>(&crash_handoff_);
  const HandlerRequest request = HandlerRequest::Register(
      GetCurrentProcessId(), crash_handoff_address, reinterpret_cast<uintptr_t>(&dump_handoff_),
      reinterpret_cast<uintptr_t>(&critical_section_));
  RegistrationReply reply = {};
  if (!SendToHandlerServer(pipe_name, request, &reply)) return false;
  if (reply.request_crash_dump_event == 0 || reply.request_non_crash_dump_event == 0 ||
      reply.non_crash_dump_completed_event == 0) {
    LOG(ERROR) << "registration reply without events";
    return false;
  }
  // Handle values are 32-bit on the wire and sign-extended, as handles are.
  crash_event_ = reinterpret_cast<HANDLE>(
      static_cast<intptr_t>(static_cast<int32_t>(reply.request_crash_dump_event)));
  dump_request_event_ = reinterpret_cast<HANDLE>(
      static_cast<intptr_t>(static_cast<int32_t>(reply.request_non_crash_dump_event)));
  dump_done_event_ = reinterpret_cast<HANDLE>(
      static_cast<intptr_t>(static_cast<int32_t>(reply.non_crash_dump_completed_event)));
  return true;
}

void HandlerTestClient::InstallCrashFilter() {
  g_client.store(this);
  SetUnhandledExceptionFilter(&HandlerTestClient::OnCrash);
}

void HandlerTestClient::SignalCrash(uint32_t thread_id, EXCEPTION_POINTERS* exception_pointers) {
  crash_handoff_.thread_id = thread_id;
  crash_handoff_.exception_pointers = reinterpret_cast<uintptr_t>(exception_pointers);
  SetEvent(crash_event_);
}

LONG WINAPI HandlerTestClient::OnCrash(EXCEPTION_POINTERS* exception_pointers) {
  HandlerTestClient* client = g_client.load();
  // Only the first crashing thread hands its crash over; later ones wait for the end.
  if (client == nullptr || g_crashed.exchange(1) != 0) SleepEx(INFINITE, FALSE);
  client->SignalCrash(GetCurrentThreadId(), exception_pointers);
  Sleep(60000);
  TerminateProcess(GetCurrentProcess(), kCrashNoDumpCode);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace faultbay
