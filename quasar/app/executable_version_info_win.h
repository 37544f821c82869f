// ReadExecutableVersionInfo: the product name, version, special build and channel that
// the fallback crash handler stamps on the dumps it writes, read from an executable's
// version resource and from the install details.
#ifndef QUASAR_APP_EXECUTABLE_VERSION_INFO_WIN_H_
#define QUASAR_APP_EXECUTABLE_VERSION_INFO_WIN_H_

#include <string>

#include "quasar/app/install_details.h"

namespace quasar {

struct ExecutableVersionInfo {
  std::wstring product_name;
  std::wstring version;
  std::wstring special_build;
  std::wstring channel_name;
};

// Without a readable version resource: product "Quasar", version "0.0.0.0-devel",
// no special build. With one: "ProductShortName", "ProductVersion" (followed by
// "-devel" unless "Official Build" is exactly "1") and "SpecialBuild"; a missing value
// reads as empty. The channel is "extended" on the extended stable channel, else the
// install details' channel name.
ExecutableVersionInfo ReadExecutableVersionInfo(const std::wstring& path,
                                                const InstallDetails& details);

}  // namespace quasar

#endif  // QUASAR_APP_EXECUTABLE_VERSION_INFO_WIN_H_
