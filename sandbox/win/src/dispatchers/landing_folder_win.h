// LandingFolder: the folder a forwarded file request lands in, opened by the broker
// one component at a time so that no link on the way is followed unseen.
//
// The broker's file handlers never open a target's name in one call: a link, junction
// or mount point below an allowed folder would carry the open anywhere, with the
// broker's rights. Instead the root ("\??\X:\" or "\??\UNC\server\share\") is opened,
// then every folder of the name relative to the one before, each with
// FILE_OPEN_REPARSE_POINT so that a reparse point is opened itself rather than
// followed, and each refused when its attributes say it is one. The folders are held
// without delete sharing while the request runs, so none of them can be renamed away
// or replaced meanwhile. What a system does not show as a reparse point (a link it
// follows whatever the open options) is caught by the final names: the landing
// folder's own final name gives the name the leaf will have, and the handlers check
// that name, and after the leaf's open the handle's own final name, against the rules.
//
//   std::optional<LandingFolder> folder;
//   NTSTATUS status = LandingFolder::Open(*plain, &folder);
//   if (status < 0) return status;
//   if (!Allowed(folder->LandingName(plain->leaf))) return kStatusAccessDenied;
//   // open plain->leaf relative to folder->handle(), then check it with LandsUnder...
#ifndef SANDBOX_WIN_SRC_DISPATCHERS_LANDING_FOLDER_WIN_H_
#define SANDBOX_WIN_SRC_DISPATCHERS_LANDING_FOLDER_WIN_H_

#include <optional>
#include <string>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include <winternl.h>
#include "sandbox/win/src/dispatchers/plain_file_name.h"

namespace sandbox {

class LandingFolder {
 public:
  LandingFolder(LandingFolder&&) = default;
  LandingFolder& operator=(LandingFolder&&) = default;

  // Opens the folder that holds `plain`'s leaf. The status of the first open that
  // fails (for example STATUS_OBJECT_PATH_NOT_FOUND), STATUS_ACCESS_DENIED when a
  // component is a reparse point or the folder's final name is not of the rule form;
  // 0 with `*out` set otherwise.
  [[nodiscard]] static NTSTATUS Open(const PlainFileName& plain,
                                     std::optional<LandingFolder>* out);

  // The folder's handle, to open a leaf relative to it (borrowed).
  HANDLE handle() const { return folder_.get(); }

  // The rule-form name of `leaf` in this folder, from the folder's own final name.
  std::wstring LandingName(const std::wstring& leaf) const;

 private:
  LandingFolder(base::win::ScopedHandle folder, std::wstring name);

  base::win::ScopedHandle folder_;
  std::wstring name_;  // rule form, without a trailing backslash
};

// The rule-form name ("\??\X:\..." or "\??\UNC\...") of the file behind `file`, from
// its own final name (GetFinalPathNameByHandleW, normalised, DOS volume name);
// nullopt when the system gives none of that form.
[[nodiscard]] std::optional<std::wstring> FinalRuleName(HANDLE file);

// Whether `file` is a reparse point (FileAttributeTagInformation); true too when its
// attributes cannot be read, so that a caller refuses what it cannot tell.
[[nodiscard]] bool IsReparsePointOrUnknown(HANDLE file);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_DISPATCHERS_LANDING_FOLDER_WIN_H_
