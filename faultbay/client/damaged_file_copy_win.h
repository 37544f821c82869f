// KeepDamagedCopy: puts the bytes of a file that could not be read beside it, under
// a name with the time, before the file is rebuilt.
//
// The report database and the settings file never write over a file they can't
// read without keeping what it held: a newer version's file, or one damaged in a way
// a person can still repair, must not be lost to the rebuild.
//
//   std::optional<std::wstring> kept = KeepDamagedCopy(path, bytes);
//   if (!kept) return false;  // logged; the damaged file must stay as it is
//
// The copy is "<path>.damaged-YYYYMMDD-HHMMSS" (UTC), with "-2", "-3", ... added when
// that name is taken. It sits beside the file (never in "reports" or "attachments"),
// so no clean-up of the database ever deletes it.
#ifndef FAULTBAY_CLIENT_DAMAGED_FILE_COPY_WIN_H_
#define FAULTBAY_CLIENT_DAMAGED_FILE_COPY_WIN_H_

#include <optional>
#include <string>
#include <string_view>

namespace faultbay {

// Writes `bytes` (what `path` held) to a new file beside it and flushes it. The new
// file's path, or nullopt (logged) when it could not be written.
[[nodiscard]] std::optional<std::wstring> KeepDamagedCopy(const std::wstring& path,
                                                          std::string_view bytes);

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_DAMAGED_FILE_COPY_WIN_H_
