// The client child processes of the exception handler server's tests.
#include "faultbay/util/test/exception_handler_server_test_util_win.h"

#include "base/command_line.h"

namespace faultbay {
namespace test {
namespace {

// The client side, in a child process: registers over the pipe (claiming its own pid
// or --claim-pid), checks the three handles it got, then acts:
//   --action=exit             return at once
//   --action=hold             stay registered until killed
//   --action=dump             request a dump without a crash and wait for dump-done
//   --action=dump-then-crash  the same, then request a crash dump and wait to be killed
KESTREL_CHILD_MAIN(RegistrationClient) {
  std::vector<std::wstring> argv = {L"child"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandLine command_line(argv);
  std::wstring pipe = command_line.SwitchValueNative("pipe");
  std::string action = command_line.SwitchValueAscii("action");
  if (pipe.empty()) return kChildBadArguments;

  static ClientHandoff crash_handoff;
  static ClientHandoff dump_handoff;
  static CRITICAL_SECTION critical_section;
  InitializeCriticalSection(&critical_section);

  RegistrationReply reply;
  HandlerRequest request = HandlerRequest::Register(
      GetCurrentProcessId(), reinterpret_cast<uintptr_t>(&crash_handoff),
      reinterpret_cast<uintptr_t>(&dump_handoff), reinterpret_cast<uintptr_t>(&critical_section));
  if (!SendToHandlerServer(pipe, request, &reply)) return kChildRegisterFailed;
  HANDLE crash_event = reinterpret_cast<HANDLE>(uintptr_t{reply.request_crash_dump_event});
  HANDLE dump_event = reinterpret_cast<HANDLE>(uintptr_t{reply.request_non_crash_dump_event});
  HANDLE done_event = reinterpret_cast<HANDLE>(uintptr_t{reply.non_crash_dump_completed_event});
  // Each must be an unsignalled event this process may wait on.
  for (HANDLE h : {crash_event, dump_event, done_event}) {
    if (!h || WaitForSingleObject(h, 0) != WAIT_TIMEOUT) return kChildBadHandles;
  }
  if (action == "exit") return kChildOk;
  if (action == "hold") {
    Sleep(60000);
    return kChildOk;
  }

  EXCEPTION_RECORD dump_record = {};
  dump_record.ExceptionCode = kDumpRecordCode;
  CONTEXT context = {};
  EXCEPTION_POINTERS dump_pointers = {&dump_record, &context};
  dump_handoff.exception_pointers = reinterpret_cast<uintptr_t>(&dump_pointers);
  dump_handoff.thread_id = GetCurrentThreadId();
  if (!SetEvent(dump_event)) return kChildBadHandles;
  if (WaitForSingleObject(done_event, 20000) != WAIT_OBJECT_0) return kChildDumpNotDone;
  if (action == "dump") return kChildOk;

  EXCEPTION_RECORD crash_record = {};
  crash_record.ExceptionCode = kCrashRecordCode;
  EXCEPTION_POINTERS crash_pointers = {&crash_record, &context};
  crash_handoff.exception_pointers = reinterpret_cast<uintptr_t>(&crash_pointers);
  crash_handoff.thread_id = GetCurrentThreadId();
  if (!SetEvent(crash_event)) return kChildBadHandles;
  Sleep(30000);
  return kChildCrashNotTerminated;
}

// A process that only waits to be killed, whose pid a forger can claim.
KESTREL_CHILD_MAIN(IdleProcess) {
  Sleep(60000);
  return 0;
}

}  // namespace
}  // namespace test
}  // namespace faultbay
