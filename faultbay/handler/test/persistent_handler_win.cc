// A crash handler process serving its own pipe (see persistent_handler_win.h).
#include "faultbay/handler/test/persistent_handler_win.h"

#include <atomic>

#include "faultbay/handler/test/handler_test_util_win.h"
#include "faultbay/util/win/registration_protocol_win.h"
#include "test/pipe_client_win.h"

#include <psapi.h>

namespace faultbay::test {

namespace {

std::wstring FreshPipeName() {
  static std::atomic<int> counter{0};
  // The process id separates test processes running side by side, and the counter separates
  // handlers within one process, even two made in the same clock tick. Process 4120 at tick 98765
  // gets a name ending in "_4120_98765_1" for its first handler.
  return L"\\\\.\\pipe\\faultbay_test_handler_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(GetTickCount64()) + L"_" + std::to_wstring(++counter);
}

}  // namespace

PersistentHandler::PersistentHandler(const std::wstring& database, std::vector<std::wstring> extra)
    : pipe_name_(FreshPipeName()) {
  std::vector<std::wstring> args = {L"--pipe-name=" + pipe_name_, L"--database=" + database};
  args.insert(args.end(), extra.begin(), extra.end());
  // If the start fails, process_ stays empty and serving_ false, so a test has to check serving()
  // first. The wait below also watches the process handle, so that an early exit of the handler
  // can be noticed.
  process_ = kestrel_test::SpawnCommandLine(HandlerCommandLine(args));
  if (!process_) return;
  // Serving once a ping gets its answer.
  serving_ = kestrel_test::WaitForPipeServer(
      pipe_name_, 30000,
      [&] {
        RegistrationReply reply;
        return SendToHandlerServer(pipe_name_, HandlerRequest::Ping(), &reply);
      },
      [&] { return WaitForSingleObject(process_->process(), 0) == WAIT_OBJECT_0; });
}

PersistentHandler::~PersistentHandler() = default;

bool PersistentHandler::still_running() const {
  // A wait of 0 ms just samples the state: WAIT_TIMEOUT means the process has not ended. A handler
  // that never started counts as not running.
  return process_ && WaitForSingleObject(process_->process(), 0) == WAIT_TIMEOUT;
}

kestrel_test::HandleKinds PersistentHandler::Handles() const {
  return kestrel_test::SystemHandleKinds(process());
}

size_t PersistentHandler::PrivateBytes() const {
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(process(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                       sizeof(counters));
  return counters.PagefileUsage;
}

}  // namespace faultbay::test
