// InitialClientData: the eight values with which a client that launches a crash
// handler makes itself that handler's first client, without registering over the
// pipe. They travel on the handler's command line as
//
//   --initial-client-data=0x%x,0x%x,0x%x,0x%x,0x%x,0x%llx,0x%llx,0x%llx
//
// in this order: the crash-dump-request event, the dump-request event, the
// dump-done event, the first pipe instance, the client process (each a handle value
// inherited by the handler, truncated to 32 bits), then the addresses in the client of
// the crash ExceptionHandoff, the dump-request ExceptionHandoff and the debug critical
// section.
//
//   faultbay::InitialClientData data;
//   if (!data.InitializeFromString(value)) { ...fail... }
//   HANDLE client = data.client_process();
//
// The object only carries values: it owns none of the handles. Whoever consumes it
// (ExceptionHandlerServer::RegisterInitialClient) takes them over.
#ifndef FAULTBAY_UTIL_WIN_INITIAL_CLIENT_DATA_WIN_H_
#define FAULTBAY_UTIL_WIN_INITIAL_CLIENT_DATA_WIN_H_

#include <stdint.h>

#include <string>
#include <string_view>

#include "base/win/windows_include.h"

namespace faultbay {

class InitialClientData {
 public:
  // Not valid until InitializeFromString succeeds.
  InitialClientData();
  // Valid, with the given values (used by the launching client).
  InitialClientData(HANDLE request_crash_dump, HANDLE request_non_crash_dump,
                    HANDLE non_crash_dump_completed, HANDLE first_pipe_instance,
                    HANDLE client_process, uint64_t crash_exception_information,
                    uint64_t non_crash_exception_information,
                    uint64_t debug_critical_section_address);

  // Parses the text form. On failure logs why ("expected 8 comma separated
  // arguments", "could not convert '...' to HANDLE" or "... to WinVMAddress"), leaves
  // the object invalid and returns false. Numbers take the C prefixes for their base
  // (0x hexadecimal, a leading 0 octal), no leading white space and no trailing
  // characters; handles are 32-bit values sign-extended to a HANDLE, and
  // INVALID_HANDLE_VALUE is rejected.
  [[nodiscard]] bool InitializeFromString(std::string_view text);

  // The text form, for the handler's command line.
  std::string StringRepresentation() const;

  bool IsValid() const { return is_valid_; }

  // Whether every handle names an object of its kind in this process: the pipe
  // instance the server end of a message pipe (GetFileType, GetNamedPipeInfo), the
  // three events events and the client process a
  // process (by the object's type name, NtQueryObject). The values come from a command
  // line: a closed or made-up value, or a handle of another kind, must be refused
  // before anything waits on it or reads from it. On a mismatch, `*problem` names the
  // first bad handle ("the pipe handle 0x4 is not a pipe") and false is returned.
  [[nodiscard]] bool HandlesHaveTheirKinds(std::string* problem) const;

  HANDLE request_crash_dump() const { return request_crash_dump_; }
  HANDLE request_non_crash_dump() const { return request_non_crash_dump_; }
  HANDLE non_crash_dump_completed() const { return non_crash_dump_completed_; }
  HANDLE first_pipe_instance() const { return first_pipe_instance_; }
  HANDLE client_process() const { return client_process_; }
  uint64_t crash_exception_information() const { return crash_exception_information_; }
  uint64_t non_crash_exception_information() const {
    return non_crash_exception_information_;
  }
  uint64_t debug_critical_section_address() const { return debug_critical_section_address_; }

 private:
  uint64_t crash_exception_information_ = 0;
  uint64_t non_crash_exception_information_ = 0;
  uint64_t debug_critical_section_address_ = 0;
  HANDLE request_crash_dump_ = nullptr;
  HANDLE request_non_crash_dump_ = nullptr;
  HANDLE non_crash_dump_completed_ = nullptr;
  HANDLE first_pipe_instance_ = nullptr;
  HANDLE client_process_ = nullptr;
  bool is_valid_ = false;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_WIN_INITIAL_CLIENT_DATA_WIN_H_
