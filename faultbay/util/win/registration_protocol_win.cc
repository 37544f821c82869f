// Pipe creation, the pipe's security descriptor and the client-side transaction of
// the registration protocol.
#include "faultbay/util/win/registration_protocol_win.h"

#include <string.h>

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_local_memory_win.h"
#include "faultbay/util/win/loader_lock_win.h"

#include <aclapi.h>
#include <sddl.h>
#include <versionhelpers.h>

namespace faultbay {

namespace {

// The built-in descriptor, self-relative, little-endian:
//   header  revision 1, sbz1 0, control SE_SELF_RELATIVE | SE_SACL_PRESENT (0x8010),
//           owner 0, group 0, SACL at 0x14, DACL 0 (none)
//   SACL    revision 2, sbz1 0, size 0x1C, 1 entry, sbz2 0
//   ACE     SYSTEM_MANDATORY_LABEL_ACE_TYPE (0x11), flags 0, size 0x14, mask 0,
//           SID S-1-16-0 (revision 1, one sub-authority, authority 16, value 0)
alignas(8) constexpr uint8_t kFallbackSecurityDescriptor[] = {
    0x01, 0x00, 0x10, 0x80,                          // revision, sbz1, control
    0x00, 0x00, 0x00, 0x00,                          // owner
    0x00, 0x00, 0x00, 0x00,                          // group
    0x14, 0x00, 0x00, 0x00,                          // SACL offset
    0x00, 0x00, 0x00, 0x00,                          // DACL offset
    0x02, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00,  // ACL header
    0x11, 0x00, 0x14, 0x00,                          // ACE header
    0x00, 0x00, 0x00, 0x00,                          // access mask
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,  // SID revision, count, authority
    0x00, 0x00, 0x00, 0x00,                          // sub-authority 0
};
static_assert(sizeof(kFallbackSecurityDescriptor) == 0x30);

struct PipeSecurityDescriptor {
  const void* data;
  size_t size;
};

PipeSecurityDescriptor BuildPipeSecurityDescriptor() {
  const PipeSecurityDescriptor fallback{kFallbackSecurityDescriptor,
                                        sizeof(kFallbackSecurityDescriptor)};
  // System: full access. All application packages (AppContainer processes): read and
  // write, so that sandboxed clients can register. Untrusted integrity label, so that
  // low-integrity processes are not kept out by the mandatory policy.
  PSECURITY_DESCRIPTOR base_descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;GA;;;SY)(A;;GWGR;;;S-1-15-2-1)S:(ML;;;;;S-1-16-0)", SDDL_REVISION_1,
          &base_descriptor, nullptr)) {
    PLOG(ERROR) << "ConvertStringSecurityDescriptorToSecurityDescriptor";
    return fallback;
  }
  base::win::ScopedLocalMemory<void> owned_base(base_descriptor);

  // And the user that runs the handler: full access.
  EXPLICIT_ACCESSW access = {};
  wchar_t current_user[] = L"CURRENT_USER";
  BuildExplicitAccessWithNameW(&access, current_user, GENERIC_ALL, GRANT_ACCESS,
                               NO_INHERITANCE);
  ULONG size = 0;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = BuildSecurityDescriptorW(nullptr, nullptr, 1, &access, 0, nullptr,
                                         base_descriptor, &size, &descriptor);
  if (error != ERROR_SUCCESS || !descriptor) {
    LOG_CODE(ERROR, error) << "BuildSecurityDescriptor";
    return fallback;
  }
  // Kept for the life of the process: every pipe instance refers to it.
  return PipeSecurityDescriptor{descriptor, size};
}

}  // namespace

HandlerRequest HandlerRequest::Ping() {
  HandlerRequest request;
  memset(&request, 0, sizeof(request));
  request.type = static_cast<uint32_t>(HandlerRequestType::kPing);
  return request;
}

HandlerRequest HandlerRequest::Shutdown(uint64_t token) {
  HandlerRequest request;
  memset(&request, 0, sizeof(request));
  request.type = static_cast<uint32_t>(HandlerRequestType::kShutdown);
  request.shutdown.token = token;
  return request;
}

HandlerRequest HandlerRequest::Register(uint32_t client_process_id,
                                        uint64_t crash_handoff_address,
                                        uint64_t non_crash_handoff_address,
                                        uint64_t critical_section_address) {
  HandlerRequest request;
  memset(&request, 0, sizeof(request));
  request.type = static_cast<uint32_t>(HandlerRequestType::kRegister);
  request.registration.version = kRegistrationProtocolVersion;
  request.registration.client_process_id = client_process_id;
  request.registration.crash_exception_information = crash_handoff_address;
  request.registration.non_crash_exception_information = non_crash_handoff_address;
  request.registration.critical_section_address = critical_section_address;
  return request;
}

const void* GetFallbackSecurityDescriptorForNamedPipeInstance(size_t* size) {
  if (size) *size = sizeof(kFallbackSecurityDescriptor);
  return kFallbackSecurityDescriptor;
}

const void* GetSecurityDescriptorForNamedPipeInstance(size_t* size) {
  // Built once, thread-safely, and never freed.
  static const PipeSecurityDescriptor descriptor = [] {
    DWORD last_error = GetLastError();
    PipeSecurityDescriptor d = BuildPipeSecurityDescriptor();
    SetLastError(last_error);
    return d;
  }();
  if (size) *size = descriptor.size;
  return descriptor.data;
}

HANDLE CreatePipeInstance(const std::wstring& pipe_name, bool first_instance) {
  SECURITY_ATTRIBUTES security_attributes = {};
  SECURITY_ATTRIBUTES* attributes = nullptr;
  // Overlapped, so that the server can bound its waits on a connected client (see
  // PipeServerInstance). This is a property of the server end only: clients open their
  // end as they like.
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first_instance) {
    // The first instance claims the name: if anyone else already has an instance of
    // it, creation fails instead of joining their pipe.
    open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    // Building the descriptor loads advapi32's helpers; under the loader lock that
    // could deadlock.
    CHECK(!IsCurrentThreadLoaderLockOwner()) << "CreatePipeInstance under the loader lock";
    if (IsWindowsVersionOrGreater(6, 0, 0)) {
      security_attributes.nLength = sizeof(security_attributes);
      security_attributes.lpSecurityDescriptor =
          const_cast<void*>(GetSecurityDescriptorForNamedPipeInstance(nullptr));
      security_attributes.bInheritHandle = TRUE;
      attributes = &security_attributes;
    }
  }
  static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);
  return CreateNamedPipeW(pipe_name.c_str(), open_mode, kPipeMode, kPipeMaxInstances,
                          kPipeBufferSize, kPipeBufferSize, 0, attributes);
}

bool SendToHandlerServer(const std::wstring& pipe_name, const HandlerRequest& request,
                         RegistrationReply* reply, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  auto remaining_ms = [deadline]() -> DWORD {
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  };
  base::win::ScopedHandle pipe;
  for (;;) {
    // Identification level only: the server may learn who the client is, never act
    // as the client. Overlapped, so that the transaction can be given up.
    HANDLE handle = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                    SECURITY_IDENTIFICATION,
                                nullptr);
    DWORD error = GetLastError();
    if (handle != INVALID_HANDLE_VALUE) {
      pipe.Set(handle);
      break;
    }
    if (error != ERROR_PIPE_BUSY) {
      LOG_CODE(ERROR, error) << "CreateFile";
      return false;
    }
    // Both instances are serving other clients.
    const DWORD wait_ms = remaining_ms();
    if (wait_ms == 0) {
      LOG(ERROR) << "WaitNamedPipe: no free instance within " << timeout_ms << " ms";
      return false;
    }
    if (!WaitNamedPipeW(pipe_name.c_str(), wait_ms)) {
      PLOG(ERROR) << "WaitNamedPipe";
      return false;
    }
  }

  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
    PLOG(ERROR) << "SetNamedPipeHandleState";
    return false;
  }
  base::win::ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.is_valid()) {
    PLOG(ERROR) << "CreateEvent";
    return false;
  }
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  HandlerRequest message = request;
  BOOL ok = TransactNamedPipe(pipe.get(), &message, sizeof(message), reply, sizeof(*reply),
                              nullptr, &overlapped);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (!ok && error != ERROR_IO_PENDING) {
    LOG_CODE(ERROR, error) << "TransactNamedPipe";
    return false;
  }
  bool timed_out = false;
  if (error == ERROR_IO_PENDING) {
    const DWORD wait = WaitForSingleObject(event.get(), remaining_ms());
    if (wait != WAIT_OBJECT_0) {
      timed_out = wait == WAIT_TIMEOUT;
      if (!timed_out) PLOG(ERROR) << "WaitForSingleObject";
      // ERROR_NOT_FOUND: it completed meanwhile.
      if (!CancelIoEx(pipe.get(), &overlapped) && GetLastError() != ERROR_NOT_FOUND) {
        PLOG(ERROR) << "CancelIoEx";
      }
    }
  }
  // The system writes into `overlapped` and `reply` until the operation is over.
  DWORD bytes_read = 0;
  ok = GetOverlappedResult(pipe.get(), &overlapped, &bytes_read, TRUE);
  error = ok ? ERROR_SUCCESS : GetLastError();
  if (!ok) {
    if (timed_out && error == ERROR_OPERATION_ABORTED) {
      LOG(ERROR) << "TransactNamedPipe: no answer within " << timeout_ms << " ms";
    } else {
      LOG_CODE(ERROR, error) << "TransactNamedPipe";
    }
    return false;
  }
  if (bytes_read != sizeof(*reply)) {
    LOG(ERROR) << "TransactNamedPipe: expected " << sizeof(*reply) << ", observed "
               << bytes_read;
    return false;
  }
  return true;
}

}  // namespace faultbay
