// The settings file: locked reads, read-modify-write updates, and the rebuild of a
// damaged file.
#include "faultbay/client/settings.h"

#include <string.h>

#include <optional>
#include <string>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/client/damaged_file_copy_win.h"
#include "faultbay/util/file_io_win.h"

namespace faultbay {

namespace {

// Reads the record from offset 0. A file shorter than the record, or one with the
// wrong magic or version, is reported and refused; a longer file is accepted and only
// its first 40 bytes are used.
[[nodiscard]] bool ReadRecord(HANDLE file, SettingsData* data, bool log_read_errors) {
  if (SeekFileHandle(file, 0, FileSeekOrigin::kBegin) != 0) return false;
  memset(static_cast<void*>(data), 0, sizeof(*data));
  FileOperationResult got = ReadFileHandle(file, data, sizeof(*data), log_read_errors);
  if (got <= 0) return false;
  if (static_cast<size_t>(got) < sizeof(*data)) {
    LOG(ERROR) << "Settings file too small: minimum " << sizeof(*data) << ", observed "
               << got;
    return false;
  }
  if (data->magic != SettingsData::kMagic) {
    LOG(ERROR) << "Settings magic is not " << SettingsData::kMagic;
    return false;
  }
  if (data->version != SettingsData::kVersion) {
    LOG(ERROR) << "Settings version is not " << SettingsData::kVersion;
    return false;
  }
  return true;
}

// Makes the file exactly the 40-byte record: the record is written over the old one
// first, and only then is the end of the file set behind it. A write that fails
// leaves the previous record (consent and client id with it) in place; truncating
// first would leave an empty file, which the next reader rebuilds with uploads off
// and a new client id. A failure to cut a longer file after a good write leaves a
// valid file (only its first 40 bytes are read).
[[nodiscard]] bool WriteRecord(HANDLE file, const SettingsData& data, const std::wstring& path) {
  if (SeekFileHandle(file, 0, FileSeekOrigin::kBegin) != 0 ||
      !WriteFileHandle(file, &data, sizeof(data))) {
    LOG(ERROR) << "failed to write the settings record to " << WideToUTF8(path)
               << "; the file keeps what it held";
    return false;
  }
  if (!TruncateFileHandle(file)) {
    LOG(ERROR) << "failed to set the end of " << WideToUTF8(path)
               << " after its record; the record is written";
  }
  return true;
}

// Opens for reading and writing and takes the exclusive lock; an empty result when
// either fails (the handle is closed).
ScopedLockedFile OpenAndLockExclusive(const std::wstring& path, FileWriteMode mode,
                                      bool quiet) {
  base::win::ScopedHandle file = OpenFileForReadAndWrite(path, mode, FileSharing::kReadWrite,
                                                         quiet);
  if (!file.is_valid()) return ScopedLockedFile();
  if (!LockFileHandle(file.get(), FileLocking::kExclusive, quiet)) return ScopedLockedFile();
  return ScopedLockedFile(std::move(file));
}

// A settings file is 40 bytes; a longer one is accepted, and this much of it is kept
// aside before a rebuild.
constexpr size_t kMaxKeptSettingsBytes = 64 << 10;

// Writes fresh defaults (uploads off, no attempt, a new client identifier) through
// `file` and reads them back. What the file held is kept beside it first
// (KeepDamagedCopy); when that fails nothing is written.
[[nodiscard]] bool RebuildOnHandle(HANDLE file, SettingsData* data, const std::wstring& path) {
  std::string old(kMaxKeptSettingsBytes, '\0');
  FileOperationResult got = -1;
  if (SeekFileHandle(file, 0, FileSeekOrigin::kBegin) == 0) {
    got = ReadFileHandle(file, old.data(), old.size());
  }
  if (got < 0) {
    LOG(ERROR) << "failed to read the damaged " << WideToUTF8(path) << "; it is left as it is";
    return false;
  }
  old.resize(static_cast<size_t>(got));
  if (!old.empty()) {
    std::optional<std::wstring> kept = KeepDamagedCopy(path, old);
    if (!kept) {
      LOG(ERROR) << "the damaged " << WideToUTF8(path)
                 << " could not be kept aside; it is left as it is";
      return false;
    }
    LOG(ERROR) << "kept the damaged " << WideToUTF8(path) << " as " << WideToUTF8(*kept)
               << "; rebuilt it with uploads off and a new client id";
  }
  SettingsData fresh;
  fresh.client_id.InitializeWithNew();
  if (!WriteRecord(file, fresh, path)) return false;
  return ReadRecord(file, data, /*log_read_errors=*/true);
}

}  // namespace

Settings::Settings(std::wstring file_path) : file_path_(std::move(file_path)) {}

Settings::~Settings() { state_ = State::kDestroyed; }

bool Settings::Initialize() {
  state_ = State::kInitializing;
  SettingsData data;
  ScopedLockedFile file = OpenForUpdate(&data);
  if (!file.is_valid()) return false;
  file.Reset();
  state_ = State::kValid;
  return true;
}

ScopedLockedFile Settings::OpenForUpdate(SettingsData* data) {
  ScopedLockedFile file;
  bool log_read_errors = true;
  if (state_ != State::kValid) {
    // First use: the file is usually missing. Try the existing file first, then create
    // it, without logging the expected failures of either attempt.
    file = OpenAndLockExclusive(file_path_, FileWriteMode::kReuseOrFail, /*quiet=*/true);
    if (!file.is_valid()) {
      file = OpenAndLockExclusive(file_path_, FileWriteMode::kCreateOrFail, /*quiet=*/true);
      // A file just created is empty: its first read is expected to find nothing.
      log_read_errors = false;
    }
  }
  if (!file.is_valid()) {
    log_read_errors = true;
    file = OpenAndLockExclusive(file_path_, FileWriteMode::kReuseOrCreate, /*quiet=*/false);
    if (!file.is_valid()) return ScopedLockedFile();
  }
  if (ReadRecord(file.get(), data, log_read_errors)) return file;
  if (RebuildOnHandle(file.get(), data, file_path_)) return file;
  return ScopedLockedFile();
}

bool Settings::Rebuild(SettingsData* data) {
  ScopedLockedFile file =
      OpenAndLockExclusive(file_path_, FileWriteMode::kReuseOrCreate, /*quiet=*/false);
  if (!file.is_valid()) {
    LOG(ERROR) << "Invalid file handle";
    return false;
  }
  // Another process may have repaired the file between our shared read and now.
  if (ReadRecord(file.get(), data, /*log_read_errors=*/true)) return true;
  return RebuildOnHandle(file.get(), data, file_path_);
}

bool Settings::ReadLocked(SettingsData* data) {
  base::win::ScopedHandle file = OpenFileForRead(file_path_, FileSharing::kReadWrite);
  if (!file.is_valid()) return false;
  if (!LockFileHandle(file.get(), FileLocking::kShared)) return false;
  ScopedLockedFile locked(std::move(file));
  bool ok = ReadRecord(locked.get(), data, /*log_read_errors=*/true);
  locked.Reset();
  if (ok) return true;
  return Rebuild(data);
}

bool Settings::UploadsEnabled(bool* enabled) {
  SettingsData data;
  if (!ReadLocked(&data)) return false;
  *enabled = (data.options & SettingsData::kUploadsEnabled) != 0;
  return true;
}

bool Settings::LastAttemptTime(int64_t* time) {
  SettingsData data;
  if (!ReadLocked(&data)) return false;
  *time = data.last_attempt_time;
  return true;
}

bool Settings::ClientId(UUID* client_id) {
  SettingsData data;
  if (!ReadLocked(&data)) return false;
  *client_id = data.client_id;
  return true;
}

bool Settings::StoreLastAttemptTime(int64_t time) {
  SettingsData data;
  ScopedLockedFile file = OpenForUpdate(&data);
  if (!file.is_valid()) return false;
  data.last_attempt_time = time;
  return WriteRecord(file.get(), data, file_path_);
}

bool Settings::SetUploadsEnabled(bool enabled) {
  SettingsData data;
  ScopedLockedFile file = OpenForUpdate(&data);
  if (!file.is_valid()) return false;
  if (enabled) {
    data.options |= SettingsData::kUploadsEnabled;
  } else {
    data.options &= ~SettingsData::kUploadsEnabled;
  }
  return WriteRecord(file.get(), data, file_path_);
}

}  // namespace faultbay
