// IpcTag: the numbers of the requests a target forwards to its broker, and their names
// as the policy diagnostics show them. The numbers are part of the channel format (a
// request's first field) and of the compiled rules (one opcode list per tag).
#ifndef SANDBOX_WIN_SRC_IPC_IPC_TAGS_H_
#define SANDBOX_WIN_SRC_IPC_IPC_TAGS_H_

#include <stdint.h>

namespace sandbox {

enum class IpcTag : uint32_t {
  kUnused = 0,
  kPing1 = 1,
  kPing2 = 2,
  kNtCreateFile = 3,
  kNtOpenFile = 4,
  kNtQueryAttributesFile = 5,
  kNtQueryFullAttributesFile = 6,
  kNtSetInfoRename = 7,
  kNtOpenThread = 8,
  kNtOpenProcessTokenEx = 9,
  kGdiDllInitialize = 10,
  kGetStockObject = 11,
  kRegisterClassW = 12,
  kCreateThread = 13,
  kNtCreateSection = 14,
};
inline constexpr uint32_t kIpcTagCount = 15;

// "Unused", "Ping1", ..., "NtCreateSection"; "Unknown" for a number outside 0..14.
const char* IpcTagName(uint32_t tag);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_IPC_TAGS_H_
