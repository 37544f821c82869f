// The settings file: locked reads, read-modify-write updates, the rebuild of a
// damaged file, and the retries that keep a busy file from being taken for damage.
#include "faultbay/client/settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/client/damaged_file_copy_win.h"
#include "faultbay/client/settings_record.h"
#include "faultbay/util/file_io_win.h"

namespace faultbay {

namespace {

// What one attempt at the file came to.
enum class Attempt {
  kDone,     // the operation succeeded
  kFailed,   // it failed for good (logged)
  kRetry,    // the file was busy or a read came back short or failed: try again
  kDamaged,  // the record has the wrong size, magic or version (logged)
};

// How long a busy or unreadable file is retried before the operation fails, and
// the pause between two attempts.
constexpr ULONGLONG kRetryLimitMs = Settings::kBusyRetryLimitSeconds * 1000;
constexpr DWORD kRetryPauseMs = 25;

// The opens that fail only because another handle holds the file right now.
bool IsBusyError(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Runs `attempt` until it is not kRetry, for at most kRetryLimitMs. `cause` names
// what the last attempt that asked for a retry met, for the log line at the end.
template <typename AttemptFunction>
Attempt WithRetries(const std::wstring& path, const std::string& cause,
                    AttemptFunction attempt) {
  const ULONGLONG deadline = GetTickCount64() + kRetryLimitMs;
  for (;;) {
    Attempt result = attempt();
    if (result != Attempt::kRetry) return result;
    if (GetTickCount64() >= deadline) {
      LOG(ERROR) << WideToUTF8(path) << " could not be read for "
                 << Settings::kBusyRetryLimitSeconds << " s (" << cause
                 << "); the operation fails and the file is left as it is";
      return Attempt::kFailed;
    }
    Sleep(kRetryPauseMs);
  }
}

std::string SystemErrorText(const char* call, DWORD error) {
  return std::string(call) + " error " + std::to_string(error);
}

// Reads the record from offset 0 and decodes it (settings_record.h): a file shorter
// than the record, or one with the wrong magic or version, is damage (reported); a
// longer file is accepted and only its first 40 bytes are used. A read that fails, or
// that comes back shorter than a file that is long enough, is no damage: kRetry, with
// *cause set.
[[nodiscard]] Attempt ReadRecord(HANDLE file, SettingsData* data, bool log_damage,
                                 std::string* cause) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    *cause = SystemErrorText("GetFileSizeEx", GetLastError());
    return Attempt::kRetry;
  }
  if (SeekFileHandle(file, 0, FileSeekOrigin::kBegin) != 0) {
    *cause = "SetFilePointerEx failed";
    return Attempt::kRetry;
  }
  char bytes[sizeof(SettingsData)] = {};
  FileOperationResult got = ReadFileHandle(file, bytes, sizeof(bytes), /*log_errors=*/false);
  if (got < 0) {
    *cause = SystemErrorText("ReadFile", GetLastError());
    return Attempt::kRetry;
  }
  if (static_cast<size_t>(got) < sizeof(bytes) &&
      static_cast<uint64_t>(size.QuadPart) >= sizeof(bytes)) {
    *cause = "short read: " + std::to_string(got) + " of " + std::to_string(sizeof(bytes)) +
             " bytes";
    return Attempt::kRetry;
  }
  SettingsDamage damage = SettingsDamage::kNone;
  std::optional<SettingsData> record =
      DecodeSettingsRecord(std::string_view(bytes, static_cast<size_t>(got)), &damage);
  if (!record) {
    // An empty file is a new one (or one emptied by an old writer): rebuilt quietly.
    std::string text = SettingsDamageText(damage, static_cast<size_t>(got));
    if (log_damage && !text.empty()) LOG(ERROR) << text;
    return Attempt::kDamaged;
  }
  *data = *record;
  return Attempt::kDone;
}

// Makes the file exactly the 40-byte record: the record is written over the old one
// first, and only then is the end of the file set behind it. A write that fails
// leaves the previous record (consent and client id with it) in place; truncating
// first would leave an empty file, which the next reader rebuilds with uploads off
// and a new client id. A failure to cut a longer file after a good write leaves a
// valid file (only its first 40 bytes are read).
[[nodiscard]] bool WriteRecord(HANDLE file, const SettingsData& data, const std::wstring& path) {
  const std::string bytes = EncodeSettingsRecord(data);
  if (SeekFileHandle(file, 0, FileSeekOrigin::kBegin) != 0 ||
      !WriteFileHandle(file, bytes.data(), bytes.size())) {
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
// either fails (the handle is closed), with *error set to the system error.
ScopedLockedFile OpenAndLockExclusive(const std::wstring& path, FileWriteMode mode,
                                      DWORD* error) {
  base::win::ScopedHandle file =
      OpenFileForReadAndWrite(path, mode, FileSharing::kReadWrite, /*quiet=*/true);
  if (!file.is_valid()) {
    *error = GetLastError();
    return ScopedLockedFile();
  }
  if (!LockFileHandle(file.get(), FileLocking::kExclusive)) {
    *error = GetLastError();
    return ScopedLockedFile();
  }
  return ScopedLockedFile(std::move(file));
}

// A settings file is 40 bytes; a longer one is accepted, and this much of it is kept
// aside before a rebuild.
constexpr size_t kMaxKeptSettingsBytes = 64 << 10;

// Writes fresh defaults (uploads off, no attempt, a new client identifier) through
// `file` and reads them back. What the file held is kept beside it first
// (KeepDamagedCopy); when that fails nothing is written.
[[nodiscard]] Attempt RebuildOnHandle(HANDLE file, SettingsData* data, const std::wstring& path,
                                      std::string* cause) {
  std::string old(kMaxKeptSettingsBytes, '\0');
  FileOperationResult got = -1;
  if (SeekFileHandle(file, 0, FileSeekOrigin::kBegin) == 0) {
    got = ReadFileHandle(file, old.data(), old.size(), /*log_errors=*/false);
  }
  if (got < 0) {
    *cause = SystemErrorText("ReadFile", GetLastError());
    return Attempt::kRetry;
  }
  old.resize(static_cast<size_t>(got));
  if (!old.empty()) {
    std::optional<std::wstring> kept = KeepDamagedCopy(path, old);
    if (!kept) {
      LOG(ERROR) << "the damaged " << WideToUTF8(path)
                 << " could not be kept aside; it is left as it is";
      return Attempt::kFailed;
    }
    LOG(ERROR) << "kept the damaged " << WideToUTF8(path) << " as " << WideToUTF8(*kept)
               << "; rebuilt it with uploads off and a new client id";
  }
  SettingsData fresh;
  fresh.client_id.InitializeWithNew();
  if (!WriteRecord(file, fresh, path)) return Attempt::kFailed;
  Attempt back = ReadRecord(file, data, /*log_damage=*/true, cause);
  return back == Attempt::kDamaged ? Attempt::kFailed : back;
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
  ScopedLockedFile result;
  std::string cause;
  Attempt outcome = WithRetries(file_path_, cause, [&]() -> Attempt {
    ScopedLockedFile file;
    DWORD error = 0;
    // A file just created is empty: its first read is expected to find nothing.
    bool created = false;
    if (state_ != State::kValid) {
      // First use: the file is usually missing. Try the existing file first, then
      // create it, without logging the expected failures of either attempt.
      file = OpenAndLockExclusive(file_path_, FileWriteMode::kReuseOrFail, &error);
      if (!file.is_valid() && IsBusyError(error)) {
        cause = SystemErrorText("CreateFile", error);
        return Attempt::kRetry;
      }
      if (!file.is_valid()) {
        file = OpenAndLockExclusive(file_path_, FileWriteMode::kCreateOrFail, &error);
        created = file.is_valid();
      }
    }
    if (!file.is_valid()) {
      file = OpenAndLockExclusive(file_path_, FileWriteMode::kReuseOrCreate, &error);
      if (!file.is_valid()) {
        if (IsBusyError(error)) {
          cause = SystemErrorText("CreateFile", error);
          return Attempt::kRetry;
        }
        SetLastError(error);
        PLOG(ERROR) << "CreateFile " << WideToUTF8(file_path_);
        return Attempt::kFailed;
      }
    }
    Attempt read = ReadRecord(file.get(), data, /*log_damage=*/!created, &cause);
    if (read == Attempt::kDamaged) read = RebuildOnHandle(file.get(), data, file_path_, &cause);
    if (read == Attempt::kDone) result = std::move(file);
    return read;
  });
  if (outcome != Attempt::kDone) return ScopedLockedFile();
  return result;
}

bool Settings::Rebuild(SettingsData* data) {
  std::string cause;
  Attempt outcome = WithRetries(file_path_, cause, [&]() -> Attempt {
    DWORD error = 0;
    ScopedLockedFile file =
        OpenAndLockExclusive(file_path_, FileWriteMode::kReuseOrCreate, &error);
    if (!file.is_valid()) {
      if (IsBusyError(error)) {
        cause = SystemErrorText("CreateFile", error);
        return Attempt::kRetry;
      }
      SetLastError(error);
      PLOG(ERROR) << "CreateFile " << WideToUTF8(file_path_);
      LOG(ERROR) << "Invalid file handle";
      return Attempt::kFailed;
    }
    // Another process may have repaired the file between our shared read and now.
    Attempt read = ReadRecord(file.get(), data, /*log_damage=*/true, &cause);
    if (read == Attempt::kDamaged) read = RebuildOnHandle(file.get(), data, file_path_, &cause);
    return read;
  });
  return outcome == Attempt::kDone;
}

bool Settings::ReadLocked(SettingsData* data) {
  std::string cause;
  Attempt outcome = WithRetries(file_path_, cause, [&]() -> Attempt {
    base::win::ScopedHandle file =
        OpenFileForRead(file_path_, FileSharing::kReadWrite, /*quiet=*/true);
    if (!file.is_valid()) {
      DWORD error = GetLastError();
      if (IsBusyError(error)) {
        cause = SystemErrorText("CreateFile", error);
        return Attempt::kRetry;
      }
      // A missing file is not recreated by a reader.
      SetLastError(error);
      PLOG(ERROR) << "CreateFile " << WideToUTF8(file_path_);
      return Attempt::kFailed;
    }
    if (!LockFileHandle(file.get(), FileLocking::kShared)) return Attempt::kFailed;
    ScopedLockedFile locked(std::move(file));
    return ReadRecord(locked.get(), data, /*log_damage=*/true, &cause);
  });
  if (outcome == Attempt::kDamaged) return Rebuild(data);
  return outcome == Attempt::kDone;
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
  if (!IsSettingsAttemptTimeInRange(data.last_attempt_time)) {
    // Nothing real lies there, and arithmetic on such a value (now - time for the
    // rate limit) would overflow.
    LOG(WARNING) << "last upload attempt time " << data.last_attempt_time << " in "
                 << WideToUTF8(file_path_) << " is out of range; read as no upload yet";
  }
  *time = SettingsAttemptTime(data);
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
