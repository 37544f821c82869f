// Where a browser keeps its profile data: the default user-data directory of this
// install, and the "UserDataDir" policy that an administrator (machine) or the user may
// set instead, with its path variables.
//
//   std::wstring dir;
//   if (ComputeDefaultUserDataDir(InstallDetails::Get(), &dir) &&
//       !ReadPolicyUserDataDir(HKEY_LOCAL_MACHINE, &dir)) {
//     (void)ReadPolicyUserDataDir(HKEY_CURRENT_USER, &dir);
//   }
#ifndef QUASAR_APP_USER_DATA_DIR_WIN_H_
#define QUASAR_APP_USER_DATA_DIR_WIN_H_

#include <string>
#include <string_view>

#include "base/win/windows_include.h"
#include "quasar/app/install_details.h"

namespace quasar {

// <local application data>\Kestrel\Kestrel<install suffix>\User Data. False when the
// local application-data folder is unknown.
[[nodiscard]] bool ComputeDefaultUserDataDir(const InstallDetails& details, std::wstring* path);

// Reads "UserDataDir" under `root`\SOFTWARE\Policies\Nimbus. When there is a readable
// string value, replaces `*path` with it after SubstitutePathVariables and returns true
// (also for an empty value); otherwise leaves `*path` alone and returns false.
[[nodiscard]] bool ReadPolicyUserDataDir(HKEY root, std::wstring* path);

// Strips one pair of enclosing quotes (double or single), then replaces the first
// occurrence of each of "${windows}", "${program_files}", "${global_app_data}",
// "${profile}", "${local_app_data}", "${roaming_app_data}", "${documents}",
// "${user_name}", "${machine_name}", "${client_name}" and "${session_name}". A folder
// whose lookup fails becomes empty; a name whose lookup fails stays as written.
std::wstring SubstitutePathVariables(std::wstring_view text);

// The hand-off target for a browser about to start: the default user-data directory,
// replaced by the machine policy or, without one, by the user policy. False when there
// is no default directory. `machine_root` and `user_root` are HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER in the product; tests pass keys of their own.
[[nodiscard]] bool ResolveUserDataDirForHandOff(const InstallDetails& details, HKEY machine_root,
                                                HKEY user_root, std::wstring* path);

}  // namespace quasar

#endif  // QUASAR_APP_USER_DATA_DIR_WIN_H_
