// Links planted below a folder from outside a sandbox, for the tests of the broker's
// file handlers: a folder link (on Windows a junction, which any user who may write
// into a folder can make) and a file link.
//
// Where the system offers no way to make one (Wine 8 answers FSCTL_SET_REPARSE_POINT
// with error 50, and its CreateSymbolicLinkW returns success without making a link),
// the link is made on the host system below the same folder: the host's symbolic
// link, through the host path that `wine_get_unix_file_name` gives and the host's
// `/bin/ln` (a Wine process can start a host program). That is the link a user of the
// host makes with `ln -s` in the prefix's drive; either way the link exists, and
// reading through it gives the target's bytes, when these functions return a kind.
//
//   std::optional<LinkKind> kind = MakeFolderLink(allowed + L"\\link", outside);
//   ASSERT_TRUE(kind) << "no way to plant a link here";
#ifndef SANDBOX_WIN_SRC_TEST_FILE_LINKS_WIN_H_
#define SANDBOX_WIN_SRC_TEST_FILE_LINKS_WIN_H_

#include <optional>
#include <string>

namespace sandbox::test {

enum class LinkKind {
  kJunction,      // a mount-point reparse point (FSCTL_SET_REPARSE_POINT)
  kSymbolicLink,  // CreateSymbolicLinkW (unprivileged creation allowed)
  kHostLink,      // a symbolic link of the host system
};

const char* LinkKindName(LinkKind kind);

// Makes the folder `link` (which must not exist) lead to the existing folder `target`
// (both full DOS paths). Nullopt, with a log line, when no way works.
std::optional<LinkKind> MakeFolderLink(const std::wstring& link, const std::wstring& target);

// Makes the file `link` (which must not exist) lead to the existing file `target`.
std::optional<LinkKind> MakeFileLink(const std::wstring& link, const std::wstring& target);

}  // namespace sandbox::test

#endif  // SANDBOX_WIN_SRC_TEST_FILE_LINKS_WIN_H_
