// ExceptionHandlerServer: the crash handler's front end. Client processes register
// over the handler's named pipe (see registration_protocol_win.h) and receive three
// event handles duplicated into their own process: crash-dump request, dump request
// (no crash) and dump done. From then on no pipe traffic is needed: a client sets an
// event, a thread-pool wait in this process fires, and the server calls its Delegate
// with the client's process handle and the address of the client's ExceptionHandoff.
// After a crash the server terminates the client with the code the delegate returns;
// after a dump request it sets the dump-done event and leaves the client running.
//
//   class Capture : public faultbay::ExceptionHandlerServer::Delegate { ... };
//   faultbay::ExceptionHandlerServer server(/*persistent=*/false);
//   server.RegisterInitialClient(initial_client_data, &capture);
//   server.Run(&capture);   // returns when the last client's process has ended
//
// Threads: Run's caller runs the completion-port loop that removes ended clients; two
// service threads each serve one pipe instance, and wait on a connected client for at
// most kClientMessageTimeoutMs (kStalledClientMessageTimeoutMs for a process that
// stalled lately); thread-pool threads run the waits' callbacks. Callbacks of one client are serialised by that client's own lock; those
// of different clients run in parallel, each calling the delegate.
#ifndef FAULTBAY_UTIL_WIN_EXCEPTION_HANDLER_SERVER_WIN_H_
#define FAULTBAY_UTIL_WIN_EXCEPTION_HANDLER_SERVER_WIN_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/util/win/initial_client_data_win.h"

namespace faultbay {

namespace internal {
class ClientRecord;
// The registered clients and the lock that guards them, shared by the main loop and
// the service threads.
struct ClientSet;
}  // namespace internal

class ExceptionHandlerServer {
 public:
  // The capture side. Implementations must be thread-safe: calls for different
  // clients arrive at the same time on different thread-pool threads.
  class Delegate {
   public:
    virtual ~Delegate() = default;

    // A registered client asked for a dump: after a crash (then the client is
    // terminated with the returned code) or without one (then the return value is
    // ignored and the client's dump-done event is set). `process` is a full-access
    // handle of the client, valid for the call. `exception_information_address` is the
    // address in the client of its ExceptionHandoff record; the record and everything
    // it points to are the client's and must be read as hostile.
    // `debug_critical_section_address` is the address of the client's debug critical
    // section.
    virtual uint32_t OnClientException(HANDLE process, uint64_t exception_information_address,
                                       uint64_t debug_critical_section_address) = 0;
  };

  // `persistent`: keep serving after the last client has gone (a handler started
  // with a pipe name). Otherwise Run returns when the set of clients becomes empty.
  explicit ExceptionHandlerServer(bool persistent);
  ExceptionHandlerServer(const ExceptionHandlerServer&) = delete;
  ExceptionHandlerServer& operator=(const ExceptionHandlerServer&) = delete;
  ~ExceptionHandlerServer();

  // The pipe to serve ("\\.\pipe\..."). Must come before Run when no initial client
  // hands over its pipe instance.
  void SetPipeName(const std::wstring& pipe_name);
  const std::wstring& pipe_name() const { return pipe_name_; }

  // Takes over the handles of `data` (which must be valid): its pipe instance becomes
  // the server's first instance and names the pipe, and its client becomes the first
  // registered client, with the inherited events and process handle (not duplicated).
  // Must come before Run. Handing over the same pipe handle twice is fatal.
  void RegisterInitialClient(const InitialClientData& data, Delegate* delegate);

  // Serves until the server ends: in non-persistent mode when the last registered
  // client's process has ended, in both modes when Stop is called. Then shuts the
  // service threads down and unregisters every remaining client (waiting for their
  // running callbacks). Set-up failures (pipe instances, threads) are fatal. Called
  // once.
  void Run(Delegate* delegate);

  // Makes Run return as soon as its loop sees the request. Callable from any thread,
  // before or during Run.
  void Stop();

  // Number of registered clients. For tests.
  size_t ClientCountForTesting();

 private:
  std::wstring pipe_name_;
  base::win::ScopedHandle port_;
  base::win::ScopedHandle first_pipe_instance_;
  std::unique_ptr<internal::ClientSet> clients_;
  bool persistent_;
};

// Test seam for the registration path: replaces OpenProcess for the service
// threads (null restores it), so that a test can make the first open fail and see the
// impersonation fallback take over.
using OpenProcessFunction = HANDLE(WINAPI*)(DWORD access, BOOL inherit, DWORD process_id);
void SetOpenProcessForTesting(OpenProcessFunction function);

// Test seam for the sender check: replaces GetNamedPipeClientProcessId (null
// restores it). A registration whose sender cannot be verified is refused.
using GetNamedPipeClientProcessIdFunction = BOOL(WINAPI*)(HANDLE pipe, PULONG process_id);
void SetGetNamedPipeClientProcessIdForTesting(GetNamedPipeClientProcessIdFunction function);

// Test seam for the main loop: replaces GetQueuedCompletionStatus (null restores it),
// so that a test can make it fail. A persistent server logs a failure, waits
// kCompletionFailurePauseMs and goes on; a server with an initial client ends, as it
// cannot tell any more when its last client has gone.
using GetQueuedCompletionStatusFunction = BOOL(WINAPI*)(HANDLE port, LPDWORD bytes,
                                                        PULONG_PTR key, LPOVERLAPPED* overlapped,
                                                        DWORD timeout_ms);
void SetGetQueuedCompletionStatusForTesting(GetQueuedCompletionStatusFunction function);
inline constexpr DWORD kCompletionFailurePauseMs = 1000;

// What one client process may hold and ask for. A process registers once per crash
// client in it (the executable and a few modules); a process that registers over and
// over, or asks for dump after dump, must not exhaust the handler's handles or fill the
// report database at the cost of other clients. Counted per process (its id and
// creation time), over all of its registrations, for its whole life.
//
// At most 8 live registrations per client process (each holds 3 events, 3 thread-pool
// waits and a process handle in the handler); a further registration gets no reply.
inline constexpr size_t kMaxRegistrationsPerClientProcess = 8;
// At most 16 dump requests without a crash per client process are captured (each
// commits a report); later ones are answered at once (the dump-done event is set)
// without a capture.
inline constexpr size_t kMaxDumpRequestsPerClientProcess = 16;
// One crash capture per client process: the capture ends by terminating the process,
// so a crash event set again (on another of its registrations) captures nothing more.
// Each limit is logged once per client process, when it is first reached.

// How long a connected client may take to send its request, and then to take the
// answer, before the server disconnects it and serves the next client. A real client
// sends at once; the bound keeps a silent or stalled one from holding an instance.
inline constexpr DWORD kClientMessageTimeoutMs = 5000;

// The bound for a client process that stalled lately: one that let the bound above
// pass without sending its request, or without taking the answer, within the last
// StalledClientTable::kPenaltyMs (counted from its last stall). A few idle processes
// that reconnect as soon as they are cut would otherwise keep both pipe instances
// taken for kClientMessageTimeoutMs at a time, and an honest client would get one only
// when it happened to win the race for an instance that just came free. With this
// bound the instances come free many times a second. An honest client sends its
// request right after connecting, so a process that was slow once is still served
// while it is remembered, as long as it is prompt again. (Never longer than the
// normal bound.)
inline constexpr DWORD kStalledClientMessageTimeoutMs = 50;
// How long an instance whose client was cut for stalling waits before it takes the
// next client. The cut client learns of the cut at once and can open the pipe again
// before the clients waiting for a free instance (WaitNamedPipe) are woken; without
// the pause it would win the instance back nearly every time.
inline constexpr DWORD kStalledClientReconnectPauseMs = 10;

// Test seam: replaces kClientMessageTimeoutMs (0 restores it) for the waits that start
// from then on.
void SetClientMessageTimeoutForTesting(DWORD timeout_ms);

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_WIN_EXCEPTION_HANDLER_SERVER_WIN_H_
