// The IPC tags that a policy serves, and their names as the diagnostics print them.
//
// A target's router always answers the pings (1, 2), "NtOpenThread" (8),
// "NtOpenProcessTokenEx" (9) and "CreateThread" (13); every other tag from 3 to 14
// only when the policy's compiled rules have a list for it.
//
//   for (int tag : ServedIpcTags(config->compiled_rules())) names.push_back(IpcTagName(tag));
#ifndef SANDBOX_WIN_SRC_POLICY_SERVED_IPC_TAGS_H_
#define SANDBOX_WIN_SRC_POLICY_SERVED_IPC_TAGS_H_

#include <stdint.h>

#include <vector>

#include "sandbox/win/src/ipc/ipc_tags.h"  // kIpcTagCount: tags 0..14 (0 is never used)

namespace sandbox {

// The served tags, ascending, for the compiled rules `compiled_rules` (a buffer of
// kCompiledRulesSize bytes, in the broker's form or a target's copy: only whether an
// entry is zero matters), or for a policy without rules when it is null.
std::vector<int> ServedIpcTags(const uint8_t* compiled_rules);

// "Unused", "Ping1", "Ping2", "NtCreateFile", ..., "NtCreateSection"; nullptr for a
// tag outside 0..14.
const char* IpcTagName(int tag);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_SERVED_IPC_TAGS_H_
