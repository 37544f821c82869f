// Names of the IPC tags.
#include "sandbox/win/src/ipc/ipc_tags.h"

#include <iterator>

#include "sandbox/win/src/policy_engine/compiled_rules.h"

namespace sandbox {
namespace {

constexpr const char* kNames[] = {
    "Unused",         "Ping1",          "Ping2",
    "NtCreateFile",   "NtOpenFile",     "NtQueryAttributesFile",
    "NtQueryFullAttributesFile",        "NtSetInfoRename",
    "NtOpenThread",   "NtOpenProcessTokenEx",
    "GdiDllInitialize", "GetStockObject", "RegisterClassW",
    "CreateThread",   "NtCreateSection",
};
static_assert(std::size(kNames) == kIpcTagCount);
// The compiled rules hold one list per tag.
static_assert(kCompiledRulesTagCount == kIpcTagCount);

}  // namespace

const char* IpcTagName(uint32_t tag) {
  return tag < std::size(kNames) ? kNames[tag] : "Unknown";
}

}  // namespace sandbox
