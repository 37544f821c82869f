// The copy of a damaged file, kept beside it under a name with the time.
#include "faultbay/client/damaged_file_copy_win.h"

#include <stdio.h>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/util/file_io_win.h"

namespace faultbay {

std::optional<std::wstring> KeepDamagedCopy(const std::wstring& path, std::string_view bytes) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  wchar_t stamp[32];
  swprintf(stamp, sizeof(stamp) / sizeof(stamp[0]), L".damaged-%04u%02u%02u-%02u%02u%02u",
           now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
  const std::wstring stem = path + stamp;
  // Enough names for every damage found within one second.
  constexpr int kMaxNames = 100;
  for (int n = 1; n <= kMaxNames; ++n) {
    std::wstring copy = n == 1 ? stem : stem + L"-" + std::to_wstring(n);
    base::win::ScopedHandle file =
        OpenFileForWrite(copy, FileWriteMode::kCreateOrFail, FileSharing::kRead, /*quiet=*/true);
    if (!file.is_valid()) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      PLOG(ERROR) << "CreateFile " << WideToUTF8(copy);
      return std::nullopt;
    }
    if (!WriteFileHandle(file.get(), bytes.data(), bytes.size()) ||
        !FlushFileHandle(file.get())) {
      LOG(ERROR) << "failed to keep the damaged " << WideToUTF8(path) << " as "
                 << WideToUTF8(copy);
      file.Close();
      DeleteFileW(copy.c_str());
      return std::nullopt;
    }
    return copy;
  }
  LOG(ERROR) << "no free name to keep the damaged " << WideToUTF8(path) << " beside it";
  return std::nullopt;
}

}  // namespace faultbay
