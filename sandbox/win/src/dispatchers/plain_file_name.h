// PlainFileName: a file name of the one form the broker's file handlers open, split
// into the parts they walk one by one.
//
// A target's name is only a claim about where its open lands. The handlers serve
// names of the form "\??\X:\a\b\leaf" or "\??\UNC\server\share\a\leaf" (ASCII
// case-insensitive "UNC"): the caller's DOS-device directory, a drive letter or the
// network redirector, and one or more components. Everything else is refused before
// any open: "." and ".." components (the system would move up or stay where the
// rules cannot follow), empty components, a ":" in a folder component (a stream of a
// folder names the folder through another name), and every other object-manager
// root ("\??\GLOBALROOT\...", "\??\Global\...", "\??\Volume{...}\...", "\Device\...",
// "\DosDevices\..."), through which one file has names the rules do not speak about.
// Pipe names ("\??\pipe\...") are not file names; the handlers take them on their own.
//
//   std::optional<PlainFileName> plain = ParsePlainFileName(name);
//   if (!plain) return Deny(info);
//   // open plain->root, then each of plain->folders, then plain->leaf
//
// No system header: this is logic on the characters alone.
#ifndef SANDBOX_WIN_SRC_DISPATCHERS_PLAIN_FILE_NAME_H_
#define SANDBOX_WIN_SRC_DISPATCHERS_PLAIN_FILE_NAME_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

struct PlainFileName {
  std::wstring root;                  // "\??\X:\" or "\??\UNC\server\share\"
  std::vector<std::wstring> folders;  // the components between the root and the leaf
  std::wstring leaf;                  // the last component, never empty
};

// The parts of `name`, or nullopt when it is not of the plain form above.
[[nodiscard]] std::optional<PlainFileName> ParsePlainFileName(std::wstring_view name);

// Whether one of the backslash-separated components of `name` is "." or "..".
[[nodiscard]] bool HasDotComponent(std::wstring_view name);

// The name in the broker's rule form ("\??\X:\..." or "\??\UNC\...") of a final path
// as GetFinalPathNameByHandleW writes it with a DOS volume name ("\\?\X:\..." or
// "\\?\UNC\server\share\..."); nullopt for any other form.
[[nodiscard]] std::optional<std::wstring> RuleNameOfFinalPath(std::wstring_view final_path);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_DISPATCHERS_PLAIN_FILE_NAME_H_
