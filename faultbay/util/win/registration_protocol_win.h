// The named-pipe registration protocol between crash clients and the crash handler's
// ExceptionHandlerServer, shared by both sides.
//
// A client connects to the handler's message-mode pipe and sends one 36-byte
// HandlerRequest; the server answers with one 12-byte RegistrationReply and
// disconnects. A request the server rejects gets no reply at all, so the client sees
// a failed transaction. Both records cross a process boundary: packed, little-endian,
// fixed sizes.
//
//   faultbay::HandlerRequest ping = faultbay::HandlerRequest::Ping();
//   faultbay::RegistrationReply reply;
//   if (!faultbay::SendToHandlerServer(pipe_name, ping, &reply)) { ... }
#ifndef FAULTBAY_UTIL_WIN_REGISTRATION_PROTOCOL_WIN_H_
#define FAULTBAY_UTIL_WIN_REGISTRATION_PROTOCOL_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/win/windows_include.h"

namespace faultbay {

enum class HandlerRequestType : uint32_t {
  kRegister = 0,
  kShutdown = 1,
  kPing = 2,
};

inline constexpr uint32_t kRegistrationProtocolVersion = 1;

#pragma pack(push, 1)
struct RegistrationBody {
  uint32_t version;                     // kRegistrationProtocolVersion
  uint32_t client_process_id;
  uint64_t crash_exception_information;      // address of the crash ExceptionHandoff
  uint64_t non_crash_exception_information;  // address of the dump-request ExceptionHandoff
  uint64_t critical_section_address;         // address of the debug critical section
};

struct ShutdownBody {
  uint64_t token;
  uint8_t zero[24];
};

struct HandlerRequest {
  uint32_t type;  // HandlerRequestType
  union {
    RegistrationBody registration;
    ShutdownBody shutdown;
    uint8_t body[32];
  };

  // All-zero requests of each kind; the caller fills the body fields.
  static HandlerRequest Ping();
  static HandlerRequest Shutdown(uint64_t token);
  static HandlerRequest Register(uint32_t client_process_id, uint64_t crash_handoff_address,
                                 uint64_t non_crash_handoff_address,
                                 uint64_t critical_section_address);
};

// Handle values valid in the client process; 0 where a duplication failed or the
// value did not fit in 32 bits. All zero for a ping or a shutdown.
struct RegistrationReply {
  uint32_t request_crash_dump_event;
  uint32_t request_non_crash_dump_event;
  uint32_t non_crash_dump_completed_event;
};
#pragma pack(pop)

static_assert(sizeof(RegistrationBody) == 32);
static_assert(sizeof(ShutdownBody) == 32);
static_assert(sizeof(HandlerRequest) == 36);
static_assert(offsetof(HandlerRequest, type) == 0);
static_assert(offsetof(HandlerRequest, registration) == 4);
static_assert(offsetof(HandlerRequest, registration.version) == 4);
static_assert(offsetof(HandlerRequest, registration.client_process_id) == 8);
static_assert(offsetof(HandlerRequest, registration.crash_exception_information) == 12);
static_assert(offsetof(HandlerRequest, registration.non_crash_exception_information) == 20);
static_assert(offsetof(HandlerRequest, registration.critical_section_address) == 28);
static_assert(offsetof(HandlerRequest, shutdown.token) == 4);
static_assert(sizeof(RegistrationReply) == 12);
static_assert(offsetof(RegistrationReply, request_non_crash_dump_event) == 4);
static_assert(offsetof(RegistrationReply, non_crash_dump_completed_event) == 8);

// Pipe shape: message mode, clients on this machine only (the handler serves the
// processes of its own session; a connection over the network is refused by the
// system before the server sees it), at most two instances, 512-byte buffers each way.
inline constexpr DWORD kPipeMode =
    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS;
static_assert(kPipeMode == 0xE);
inline constexpr DWORD kPipeMaxInstances = 2;
inline constexpr DWORD kPipeBufferSize = 512;

// Creates one instance of the handler pipe `pipe_name` ("\\.\pipe\..."), opened for
// overlapped I/O. The first instance (`first_instance` true) is created with
// FILE_FLAG_FIRST_PIPE_INSTANCE, so that nobody else can already own the name, and
// with the pipe security descriptor (see GetSecurityDescriptorForNamedPipeInstance),
// whose handle is inheritable.
// Returns the pipe handle, owned by the caller, or INVALID_HANDLE_VALUE with the
// last-error value of CreateNamedPipeW. The caller must not hold the loader lock.
[[nodiscard]] HANDLE CreatePipeInstance(const std::wstring& pipe_name, bool first_instance);

// How long one exchange with the handler may take in all: waiting for a free
// instance, opening the pipe, and the transaction until the answer has arrived. A
// handler answers within milliseconds; whatever holds the other end of the pipe (a
// handler that stalls, or a process that is no handler at all) must not hold its
// client for longer than this.
inline constexpr DWORD kHandlerExchangeTimeoutMs = 5000;

// Sends `request` to the server at `pipe_name` and reads its 12-byte answer into
// `reply`, within `timeout_ms` in all. Waits for a free instance when both are busy.
// False, with a log line, when the pipe cannot be opened, the transaction fails, the
// answer is not exactly 12 bytes (a rejected request gets no answer at all), or the
// time is up (the transaction is then cancelled).
[[nodiscard]] bool SendToHandlerServer(const std::wstring& pipe_name,
                                       const HandlerRequest& request,
                                       RegistrationReply* reply,
                                       DWORD timeout_ms = kHandlerExchangeTimeoutMs);

// The self-relative security descriptor for the handler pipe, built once per process
// and kept for its life: full access for LocalSystem and the current user, read and
// write for all application packages, and the untrusted mandatory label, so that
// sandboxed clients can still connect (the server checks who they are). When the
// descriptor cannot be built, the built-in fallback below is returned. `size`, when
// not null, receives its length in bytes.
[[nodiscard]] const void* GetSecurityDescriptorForNamedPipeInstance(size_t* size);

// The built-in fallback: no owner, no group, no DACL, and a SACL that holds only the
// untrusted mandatory label (S-1-16-0). Exposed for tests.
[[nodiscard]] const void* GetFallbackSecurityDescriptorForNamedPipeInstance(size_t* size);

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_WIN_REGISTRATION_PROTOCOL_WIN_H_
