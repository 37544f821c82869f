// Text form and parser of InitialClientData.
#include "faultbay/util/win/initial_client_data_win.h"

#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <vector>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "faultbay/util/win/nt_internals_win.h"

namespace faultbay {

namespace {

// An unsigned number with the C base prefixes: "0x"/"0X" hexadecimal, a leading "0"
// octal, decimal otherwise. No sign, no white space, nothing after the digits, and no
// value above `max`.
[[nodiscard]] std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max) {
  unsigned base = 10;
  // The size test leaves a lone "0" to the decimal branch, where it parses to 0. "00" goes to the
  // octal branch and loses one zero, and "0x" alone loses both its characters.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  // Refuses an empty piece and a bare "0x" alike. The octal branch cannot end up here, since it
  // removes one character of at least two.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Letters are decoded whatever the base, so this is where "1a" (digit 10 in base 10) and "08"
    // (digit 8 in base 8) fail.
    if (digit >= base) return std::nullopt;
    // The bound is checked before multiplying, in a form that cannot itself wrap even when `max`
    // is UINT64_MAX. For "0x100000000" with `max` 0xffffffff, the last digit meets value
    // 0x10000000, which exceeds 0xffffffff / 16 = 0x0fffffff, so the text is refused. `max` must
    // not be smaller than a digit, or the subtraction would wrap.
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

[[nodiscard]] std::optional<HANDLE> ParseHandle(std::string_view text) {
  std::optional<uint64_t> value = ParseUnsigned(text, UINT32_MAX);
  if (!value) return std::nullopt;
  // Handle values are 32-bit quantities sign-extended to pointer width, so that
  // pseudo handles such as -1 keep their meaning across bitnesses.
  HANDLE handle = reinterpret_cast<HANDLE>(
      static_cast<intptr_t>(static_cast<int32_t>(static_cast<uint32_t>(*value))));
  // "0xffffffff" is caught here: as an int32_t it is -1, which widens to INVALID_HANDLE_VALUE.
  // "0xfffffffe" widens to -2 and passes, and so does "0", as a null handle.
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  return handle;
}

// Keeps the low 32 bits, which ParseHandle later widens again. The round trip restores a handle
// whose upper half is the sign extension of bit 31: -2 becomes 0xfffffffe and then -2 again.
uint32_t HandleToText(HANDLE handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

// The object type name of `handle` ("Event", "Process", "File", ...), or nothing when
// the handle names no object.
std::optional<std::wstring> ObjectTypeName(HANDLE handle) {
  // The name's characters follow the record in the same buffer.
  alignas(8) uint8_t buffer[sizeof(NtPublicObjectTypeInformation) + 256];
  ULONG returned = 0;
  // A type name that does not fit in the 256 bytes after the record fails the query, and a failed
  // query leaves the buffer unread. `returned` only fills the parameter; its value is not used.
  if (!NtSuccess(NtQueryObject(handle, kObjectTypeInformation, buffer, sizeof(buffer),
                               &returned))) {
    return std::nullopt;
  }
  const auto* info = reinterpret_cast<const NtPublicObjectTypeInformation*>(buffer);
  const auto* begin = reinterpret_cast<const uint8_t*>(info->TypeName.Buffer);
  // The record holds a pointer to the name, not an offset, so it is followed only if the whole
  // name lies inside the local buffer. A null pointer, meaning no name, gives no result either.
  if (!begin || begin < buffer || begin + info->TypeName.Length > buffer + sizeof(buffer)) {
    return std::nullopt;
  }
  // Length counts bytes, so "Event" has Length 10 and gives 5 characters. Building the string from
  // pointer and count avoids relying on a terminator.
  return std::wstring(info->TypeName.Buffer, info->TypeName.Length / sizeof(wchar_t));
}

// The longest text is "0x" with eight digits and the terminator, 11 bytes of the 16.
std::string HandleText(HANDLE handle) {
  char text[16];
  snprintf(text, sizeof(text), "0x%x", HandleToText(handle));
  return text;
}

}  // namespace

// Checks the pipe first and then the table below, stopping at the first mismatch. `problem` must
// not be null, as it is written on every failing path; on success it is left as it was. The result
// does not depend on is_valid_, so a default object fails at its null pipe handle.
bool InitialClientData::HandlesHaveTheirKinds(std::string* problem) const {
  // GetFileType answers FILE_TYPE_UNKNOWN for a closed value as for a non-file object.
  if (GetFileType(first_pipe_instance_) != FILE_TYPE_PIPE) {
    *problem = "the pipe handle " + HandleText(first_pipe_instance_) + " is not a pipe";
    return false;
  }
  // And the server's end of a message pipe (an anonymous pipe is a byte pipe).
  DWORD pipe_flags = 0;
  // The client end and the byte type are both encoded as zero bits, so only the presence of the
  // server and message flags can be tested.
  if (!GetNamedPipeInfo(first_pipe_instance_, &pipe_flags, nullptr, nullptr, nullptr) ||
      !(pipe_flags & PIPE_SERVER_END) || !(pipe_flags & PIPE_TYPE_MESSAGE)) {
    *problem = "the pipe handle " + HandleText(first_pipe_instance_) +
               " is not the server end of a message pipe";
    return false;
  }
  // The order of the rows decides which handle is reported when several are wrong.
  struct Expected {
    HANDLE handle;
    const char* what;
    const wchar_t* type;
    const char* kind;
  } expected[] = {
      {request_crash_dump_, "crash-dump-request", L"Event", "an event"},
      {request_non_crash_dump_, "dump-request", L"Event", "an event"},
      {non_crash_dump_completed_, "dump-done", L"Event", "an event"},
      {client_process_, "client process", L"Process", "a process"},
  };
  for (const Expected& e : expected) {
    const std::optional<std::wstring> type = ObjectTypeName(e.handle);
    // An empty optional differs from one with a value, so a handle whose type cannot be read is
    // refused too. The message then leaves out the "(it is of type ...)" part.
    if (type != std::optional<std::wstring>(e.type)) {
      *problem = std::string("the ") + e.what + " handle " + HandleText(e.handle) + " is not " +
                 e.kind + (type ? " (it is of type " + WideToUTF8(*type) + ")" : "");
      return false;
    }
  }
  return true;
}

InitialClientData::InitialClientData() = default;

// Only stores the values. Validity here means that they were supplied, not that the handles name
// suitable objects; HandlesHaveTheirKinds answers that separately.
InitialClientData::InitialClientData(HANDLE request_crash_dump, HANDLE request_non_crash_dump,
                                     HANDLE non_crash_dump_completed,
                                     HANDLE first_pipe_instance, HANDLE client_process,
                                     uint64_t crash_exception_information,
                                     uint64_t non_crash_exception_information,
                                     uint64_t debug_critical_section_address)
    : crash_exception_information_(crash_exception_information),
      non_crash_exception_information_(non_crash_exception_information),
      debug_critical_section_address_(debug_critical_section_address),
      request_crash_dump_(request_crash_dump),
      request_non_crash_dump_(request_non_crash_dump),
      non_crash_dump_completed_(non_crash_dump_completed),
      first_pipe_instance_(first_pipe_instance),
      client_process_(client_process),
      is_valid_(true) {}

bool InitialClientData::InitializeFromString(std::string_view text) {
  // Cleared before parsing so that each early return leaves the object invalid, even if an earlier
  // parse had succeeded. The getters still return the earlier values then, so IsValid has to be
  // consulted.
  is_valid_ = false;
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Empty pieces are kept and count towards the eight: an empty text gives one piece, and a
    // trailing comma adds an empty one at the end. A count of npos takes the rest of the text. The
    // pieces are views into `text`, used only during this call.
    parts.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 8) {
    LOG(ERROR) << "expected 8 comma separated arguments";
    return false;
  }

  // The pieces are matched to fields by position alone, so this table and the address table below
  // must keep the order in which StringRepresentation prints.
  HANDLE* const handles[] = {&request_crash_dump_, &request_non_crash_dump_,
                             &non_crash_dump_completed_, &first_pipe_instance_,
                             &client_process_};
  HANDLE parsed_handles[5];
  for (size_t i = 0; i < 5; ++i) {
    std::optional<HANDLE> handle = ParseHandle(parts[i]);
    if (!handle) {
      LOG(ERROR) << "could not convert '" << parts[i] << "' to HANDLE";
      return false;
    }
    parsed_handles[i] = *handle;
  }
  uint64_t* const addresses[] = {&crash_exception_information_,
                                 &non_crash_exception_information_,
                                 &debug_critical_section_address_};
  uint64_t parsed_addresses[3];
  for (size_t i = 0; i < 3; ++i) {
    // The addresses follow the five handles, as pieces 5 to 7, and may use the full 64 bits
    // without sign extension.
    std::optional<uint64_t> address = ParseUnsigned(parts[5 + i], UINT64_MAX);
    if (!address) {
      LOG(ERROR) << "could not convert '" << parts[5 + i] << "' to WinVMAddress";
      return false;
    }
    parsed_addresses[i] = *address;
  }
  // Only a fully parsed text changes the object.
  for (size_t i = 0; i < 5; ++i) *handles[i] = parsed_handles[i];
  for (size_t i = 0; i < 3; ++i) *addresses[i] = parsed_addresses[i];
  is_valid_ = true;
  return true;
}

std::string InitialClientData::StringRepresentation() const {
  // The longest text is five handles of 10 characters, three addresses of 18 and seven commas: 111
  // characters and the terminator, well within 200.
  char text[200];
  snprintf(text, sizeof(text), "0x%x,0x%x,0x%x,0x%x,0x%x,0x%llx,0x%llx,0x%llx",
           HandleToText(request_crash_dump_), HandleToText(request_non_crash_dump_),
           HandleToText(non_crash_dump_completed_), HandleToText(first_pipe_instance_),
           HandleToText(client_process_),
           static_cast<unsigned long long>(crash_exception_information_),
           static_cast<unsigned long long>(non_crash_exception_information_),
           static_cast<unsigned long long>(debug_critical_section_address_));
  return text;
}

}  // namespace faultbay
