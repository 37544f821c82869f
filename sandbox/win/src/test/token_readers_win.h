// Reading back what a real token holds, for the sandbox tests: groups with their
// attributes, privileges, the default DACL, restricting SIDs and the integrity label.
#ifndef SANDBOX_WIN_SRC_TEST_TOKEN_READERS_WIN_H_
#define SANDBOX_WIN_SRC_TEST_TOKEN_READERS_WIN_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"

namespace sandbox::test {

struct GroupRecord {
  std::string sid;
  uint32_t attributes;
};

// Each reader uses the real Windows calls, whatever table is in force.
std::optional<std::vector<uint8_t>> ReadTokenBytes(HANDLE token, TOKEN_INFORMATION_CLASS c);
std::vector<GroupRecord> ReadGroups(HANDLE token);
std::optional<GroupRecord> ReadUser(HANDLE token);
// Privilege LUIDs (low part) with attributes.
std::vector<std::pair<uint32_t, uint32_t>> ReadPrivileges(HANDLE token);
std::vector<AceRecord> ReadDefaultDacl(HANDLE token);
// nullopt when the class cannot be read.
std::optional<std::vector<std::string>> ReadRestrictingSids(HANDLE token);
std::optional<std::string> ReadIntegritySid(HANDLE token);
// The DACL / label ACEs of any securable kernel or window object.
std::optional<std::vector<AceRecord>> ReadObjectDacl(HANDLE object, SE_OBJECT_TYPE type);
std::optional<std::vector<AceRecord>> ReadObjectLabel(HANDLE object, SE_OBJECT_TYPE type);
base::win::ScopedHandle OpenOwnProcessToken();

}  // namespace sandbox::test

#endif  // SANDBOX_WIN_SRC_TEST_TOKEN_READERS_WIN_H_
