// Waiting for the parent process named on the command line.
#include "quasar/app/parent_process_wait_win.h"

#include <stdint.h>

#include <string>

#include "base/logging.h"

namespace quasar {

namespace {

// ntdll's object query: ObjectTypeInformation answers with a UNICODE_STRING type name
// followed by counters, the name's characters after them in the same buffer.
constexpr ULONG kObjectTypeInformation = 2;
constexpr size_t kTypeInformationBufferSize = 168;

struct ObjectTypeInformationHeader {
  uint16_t length;         // bytes, without a terminator
  uint16_t maximum_length;
  uint32_t padding;
  wchar_t* buffer;
};
static_assert(sizeof(ObjectTypeInformationHeader) == 16);

using NtQueryObjectFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);

constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);

}  // namespace

bool QueryObjectTypeName(HANDLE handle, std::wstring* type_name) {
  if (base::win::ScopedHandle::IsHandleValueEmpty(handle)) return false;
  static const auto nt_query_object = reinterpret_cast<NtQueryObjectFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (nt_query_object == nullptr) return false;

  alignas(8) uint8_t buffer[kTypeInformationBufferSize] = {};
  ULONG returned = 0;
  const LONG status = nt_query_object(handle, kObjectTypeInformation, buffer,
                                      sizeof(buffer), &returned);
  if (status == kStatusInfoLengthMismatch || status == kStatusBufferOverflow ||
      status == kStatusBufferTooSmall) {
    // No object type name is that long; something is off with this process.
    logging::RequestDiagnosticDump("TakeProcessHandle");
    return false;
  }
  if (status < 0) return false;

  // The name must lie inside the answer buffer.
  const auto* header = reinterpret_cast<const ObjectTypeInformationHeader*>(buffer);
  const auto* begin = reinterpret_cast<const uint8_t*>(header->buffer);
  if (header->buffer == nullptr || header->length % 2 != 0 || begin < buffer ||
      begin > buffer + sizeof(buffer) ||
      static_cast<size_t>(buffer + sizeof(buffer) - begin) < header->length) {
    return false;
  }
  type_name->assign(header->buffer, header->length / sizeof(wchar_t));
  return true;
}

base::win::ScopedHandle TakeProcessHandle(uint32_t value) {
  // Handle values are 32-bit numbers sign-extended to pointer width.
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(value)));
  std::wstring type_name;
  if (!QueryObjectTypeName(handle, &type_name) || type_name != L"Process") return {};
  return base::win::ScopedHandle(handle);
}

bool WaitForParentProcess(CommandLine* command_line, uint32_t timeout_ms) {
  if (!command_line->ContainsSwitch("wait-for-parent-handle")) return false;
  const std::wstring value = command_line->SwitchValueNative("wait-for-parent-handle");
  command_line->EraseSwitch("wait-for-parent-handle");
  std::optional<uint32_t> number = CommandLine::ParseUnsignedDecimal(value);
  if (!number || *number == 0) return false;
  base::win::ScopedHandle parent = TakeProcessHandle(*number);
  if (!parent.is_valid()) return false;
  // A parent that is still there after the time-out is simply no longer waited for.
  (void)WaitForSingleObject(parent.get(), timeout_ms);
  return true;
}

}  // namespace quasar
