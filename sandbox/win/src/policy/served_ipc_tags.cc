// The served IPC tags of a policy and the tags' names.
#include "sandbox/win/src/policy/served_ipc_tags.h"

#include <string.h>

#include "sandbox/win/src/policy_engine/compiled_rules.h"

namespace sandbox {
namespace {

static_assert(kIpcTagCount == kCompiledRulesTagCount);

constexpr const char* kTagNames[kIpcTagCount] = {
    "Unused",         "Ping1",           "Ping2",
    "NtCreateFile",   "NtOpenFile",      "NtQueryAttributesFile",
    "NtQueryFullAttributesFile",         "NtSetInfoRename",
    "NtOpenThread",   "NtOpenProcessTokenEx",
    "GdiDllInitialize", "GetStockObject", "RegisterClassW",
    "CreateThread",   "NtCreateSection"};

// Served whatever the rules say: the pings and the process-thread requests.
constexpr bool AlwaysServed(int tag) {
  return tag == 1 || tag == 2 || tag == 8 || tag == 9 || tag == 13;
}

}  // namespace

std::vector<int> ServedIpcTags(const uint8_t* compiled_rules) {
  CompiledRulesHeader header = {};
  if (compiled_rules) memcpy(&header, compiled_rules, sizeof(header));
  std::vector<int> tags;
  for (int tag = 1; tag < static_cast<int>(kIpcTagCount); ++tag) {
    if (AlwaysServed(tag) || header.entries[tag] != 0) tags.push_back(tag);
  }
  return tags;
}

const char* IpcTagName(int tag) {
  if (tag < 0 || tag >= static_cast<int>(kIpcTagCount)) return nullptr;
  return kTagNames[tag];
}

}  // namespace sandbox
