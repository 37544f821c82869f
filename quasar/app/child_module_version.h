// The version that a renderer's "child-module-version" switch names: the directory
// under "<version dir>\ChildModules" that holds the renderer module.
//
//   std::optional<std::wstring> v = ParseChildModuleVersion("1.2.3");   // L"1.2.3"
//
// Every dot-separated piece must be a plain decimal number (no sign, no white space,
// at most 4294967295), and the first piece must have no leading zeros. The text is the
// pieces' decimal values joined with ".".
#ifndef QUASAR_APP_CHILD_MODULE_VERSION_H_
#define QUASAR_APP_CHILD_MODULE_VERSION_H_

#include <optional>
#include <string>
#include <string_view>

namespace quasar {

// nullopt for an empty value or any bad piece.
[[nodiscard]] std::optional<std::wstring> ParseChildModuleVersion(std::string_view value);

}  // namespace quasar

#endif  // QUASAR_APP_CHILD_MODULE_VERSION_H_
