// What another process runs with, read from outside: its primary token's user, groups
// (with their attributes), privileges and integrity label, and whether it runs in a
// job. For people looking at a sandboxed child (scripts/demo_sandbox.sh).
//
//   std::string error;
//   std::optional<ProcessAccount> account = InspectProcess(pid, &error);
//   if (account) fputs(FormatProcessAccount(*account).c_str(), stdout);
#ifndef TOOLS_PROCESS_INSPECT_WIN_H_
#define TOOLS_PROCESS_INSPECT_WIN_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace process_inspect {

struct SidEntry {
  std::string sid;      // "S-1-..."
  uint32_t attributes;  // SE_GROUP_* bits as the token holds them
};

struct ProcessAccount {
  uint32_t pid = 0;
  bool running = false;
  bool in_job = false;
  SidEntry user;
  std::vector<SidEntry> groups;
  std::vector<std::string> privileges;  // names, "enabled" ones marked
  std::string integrity;                // the label SID, empty when none is readable
};

// Opens `pid` for querying and reads its token and job membership. nullopt with
// `*error` set (the failed call and the system error) when any read fails.
[[nodiscard]] std::optional<ProcessAccount> InspectProcess(uint32_t pid, std::string* error);

// The attribute bits as words: "enabled", "deny-only", "mandatory", "owner",
// "logon-id", "integrity", "resource"; unknown bits as hex; "none" for 0.
std::string GroupAttributeWords(uint32_t attributes);

// One "key=value" line per fact: pid, running, in-job, user, one group line per group
// ("group=SID ATTRIBUTES-HEX words"), privileges (count, then one line each) and
// integrity.
std::string FormatProcessAccount(const ProcessAccount& account);

}  // namespace process_inspect

#endif  // TOOLS_PROCESS_INSPECT_WIN_H_
