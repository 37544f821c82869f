// Reading another process's token and job membership from outside.
#include "tools/process_inspect_win.h"

#include <stdio.h>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_local_memory_win.h"
#include "base/win/windows_include.h"

#include <sddl.h>

namespace process_inspect {

namespace {

// Reads another process's account through its access token and prints it as key=value lines.
// InspectProcess opens the process, asks about its state and job, then opens the token and copies
// user, groups, privileges and label out of it by way of TokenBytes; FormatProcessAccount works on
// that copy alone. The token records point into their own buffers, so SIDs are turned into text
// while the buffer is alive. CallError reads the thread's last error, so it has to run before
// another system call can replace it.
std::string CallError(const char* call) {
  return std::string(call) + " failed, error " + std::to_string(GetLastError());
}

std::optional<std::vector<uint8_t>> TokenBytes(HANDLE token, TOKEN_INFORMATION_CLASS kind,
                                               std::string* error) {
  // The first call passes no buffer and is expected to fail; it is made only for the size it
  // reports, so its result is dropped.
  DWORD size = 0;
  (void)GetTokenInformation(token, kind, nullptr, 0, &size);
  // A token's information is small; anything larger is not what was asked for.
  if (size == 0 || size > (1u << 20)) {
    *error = CallError("GetTokenInformation (size)");
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(size);
  if (!GetTokenInformation(token, kind, bytes.data(), size, &size)) {
    *error = CallError("GetTokenInformation");
    return std::nullopt;
  }
  return bytes;
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  // A SID that cannot be converted becomes "?", so that the rest of the account is still reported.
  // Windows allocates the converted text, and owner releases it after the UTF-8 copy is made.
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  base::win::ScopedLocalMemory<wchar_t> owner(text);
  return WideToUTF8(text);
}

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%x", value);
  return text;
}

}  // namespace

std::string GroupAttributeWords(uint32_t attributes) {
  struct Bit {
    uint32_t bit;
    const char* word;
  } constexpr kBits[] = {
      {SE_GROUP_MANDATORY, "mandatory"},
      {SE_GROUP_ENABLED_BY_DEFAULT, "enabled-by-default"},
      {SE_GROUP_ENABLED, "enabled"},
      {SE_GROUP_OWNER, "owner"},
      {SE_GROUP_USE_FOR_DENY_ONLY, "deny-only"},
      {SE_GROUP_INTEGRITY, "integrity"},
      {SE_GROUP_INTEGRITY_ENABLED, "integrity-enabled"},
      {SE_GROUP_RESOURCE, "resource"},
      {SE_GROUP_LOGON_ID, "logon-id"},
  };
  if (attributes == 0) return "none";
  std::string words;
  // Bits that have a word are cleared from left, and what remains is printed as one hex number:
  // 0x1000 with the owner bit gives "owner,0x1000". Words come in table order.
  uint32_t left = attributes;
  for (const Bit& bit : kBits) {
    if ((attributes & bit.bit) == 0) continue;
    if (!words.empty()) words += ",";
    words += bit.word;
    left &= ~bit.bit;
  }
  if (left != 0) {
    if (!words.empty()) words += ",";
    words += Hex(left);
  }
  return words;
}

std::optional<ProcessAccount> InspectProcess(uint32_t pid, std::string* error) {
  ProcessAccount account;
  account.pid = pid;
  // SYNCHRONIZE is asked for because the wait below needs it; the query right covers the job and
  // token calls.
  base::win::ScopedHandle process(
      OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process.is_valid()) {
    *error = CallError("OpenProcess");
    return std::nullopt;
  }
  // A process handle is signalled once the process has ended, so a wait of zero that times out
  // means it is still running, suspended or not.
  account.running = WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
  BOOL in_job = FALSE;
  // A null job handle asks about membership in any job.
  if (!IsProcessInJob(process.get(), nullptr, &in_job)) {
    *error = CallError("IsProcessInJob");
    return std::nullopt;
  }
  account.in_job = in_job != FALSE;
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) {
    *error = CallError("OpenProcessToken");
    return std::nullopt;
  }
  base::win::ScopedHandle token(raw_token);

  std::optional<std::vector<uint8_t>> user = TokenBytes(token.get(), TokenUser, error);
  if (!user) return std::nullopt;
  const auto* user_record = reinterpret_cast<const TOKEN_USER*>(user->data());
  account.user = {SidText(user_record->User.Sid), user_record->User.Attributes};

  std::optional<std::vector<uint8_t>> groups = TokenBytes(token.get(), TokenGroups, error);
  if (!groups) return std::nullopt;
  const auto* group_list = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
  // The most entries the buffer could hold after the fixed part, so that the loop cannot run past
  // its end whatever GroupCount says. The SIDs share the buffer, so this is a ceiling and not the
  // real count.
  const size_t most_groups =
      (groups->size() - offsetof(TOKEN_GROUPS, Groups)) / sizeof(SID_AND_ATTRIBUTES);
  for (DWORD i = 0; i < group_list->GroupCount && i < most_groups; ++i) {
    account.groups.push_back(
        {SidText(group_list->Groups[i].Sid), group_list->Groups[i].Attributes});
  }

  std::optional<std::vector<uint8_t>> privileges =
      TokenBytes(token.get(), TokenPrivileges, error);
  if (!privileges) return std::nullopt;
  const auto* privilege_list = reinterpret_cast<const TOKEN_PRIVILEGES*>(privileges->data());
  const size_t most_privileges = (privileges->size() - offsetof(TOKEN_PRIVILEGES, Privileges)) /
                                 sizeof(LUID_AND_ATTRIBUTES);
  for (DWORD i = 0; i < privilege_list->PrivilegeCount && i < most_privileges; ++i) {
    LUID luid = privilege_list->Privileges[i].Luid;
    wchar_t name[128];
    // Holds the capacity going in and the name's length coming out, so it is set again for each
    // privilege.
    DWORD length = 128;
    std::string text =
        LookupPrivilegeNameW(nullptr, &luid, name, &length) ? WideToUTF8(name) : "?";
    if (privilege_list->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) text += " enabled";
    account.privileges.push_back(text);
  }

  // The label may be unreadable (no label, or a system that keeps none): not an error.
  std::string ignored;
  // Uses an error string of its own, so that a label that cannot be read leaves *error untouched
  // when the call succeeds.
  if (std::optional<std::vector<uint8_t>> label =
          TokenBytes(token.get(), TokenIntegrityLevel, &ignored)) {
    const auto* mandatory = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label->data());
    if (mandatory->Label.Sid != nullptr) account.integrity = SidText(mandatory->Label.Sid);
  }
  return account;
}

std::string FormatProcessAccount(const ProcessAccount& account) {
  std::string text;
  text += "pid=" + std::to_string(account.pid) + "\n";
  text += "running=" + std::string(account.running ? "1" : "0") + "\n";
  text += "in-job=" + std::string(account.in_job ? "1" : "0") + "\n";
  text += "user=" + account.user.sid + " " + Hex(account.user.attributes) + " " +
          GroupAttributeWords(account.user.attributes) + "\n";
  for (const SidEntry& group : account.groups) {
    text += "group=" + group.sid + " " + Hex(group.attributes) + " " +
            GroupAttributeWords(group.attributes) + "\n";
  }
  text += "privileges=" + std::to_string(account.privileges.size()) + "\n";
  for (const std::string& privilege : account.privileges) text += "privilege=" + privilege + "\n";
  // Written even without a label, so that the report always ends with an integrity line.
  text += "integrity=" + (account.integrity.empty() ? std::string("none") : account.integrity) +
          "\n";
  return text;
}

}  // namespace process_inspect
