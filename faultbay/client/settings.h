// Settings: the per-database settings file "settings.dat".
//
// The file holds the user's upload consent, the time of the last upload attempt (for
// rate limiting) and the client identifier written into every dump. Every process
// that opens the database shares it: readers take a shared LockFileEx lock, writers
// an exclusive one, each for a single read or read-modify-write. A file of the wrong
// size, magic or version is kept beside it ("settings.dat.damaged-<time>",
// damaged_file_copy_win.h) and rebuilt with defaults (uploads off, time 0, a new
// client identifier) by the next reader or writer that finds it so; when it can't be
// kept aside it is left as it is. A write puts the new record over the old one and
// only then sets the end of the file, so that a failed write (logged) keeps the
// previous consent and client identifier. The record and its bytes, without the file
// handling: settings_record.h.
//
//   Settings* settings = database->GetSettingsObject();   // initialised once
//   bool enabled = false;
//   if (!settings->UploadsEnabled(&enabled) || !enabled) return;  // uploads off
//
// Lock order: when the report database calls in here it already holds its metadata
// lock; the settings lock is always the inner one.
#ifndef FAULTBAY_CLIENT_SETTINGS_H_
#define FAULTBAY_CLIENT_SETTINGS_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "faultbay/client/settings_record.h"
#include "faultbay/client/uuid.h"

namespace faultbay {

class ScopedLockedFile;  // faultbay/util/file_io_win.h

class Settings {
 public:
  enum class State : int { kUninitialized = 0, kInitializing = 1, kValid = 2, kDestroyed = 3 };

  // A file that another handle holds without sharing (a backup or a scanner), or
  // whose read fails or comes back short, is no damaged file: every operation tries
  // again for this long, then fails (logged) and leaves the file as it is. Only a
  // wrong size, magic or version is damage.
  static constexpr int kBusyRetryLimitSeconds = 5;
  // The latest last-attempt time taken as real (9999-12-31 23:59:59 UTC). An earlier
  // one than 1970 or a later one than this reads as "no upload yet" (0).
  static constexpr int64_t kLatestAttemptTime = kLatestSettingsAttemptTime;

  // `file_path` is the full path of the settings file.
  explicit Settings(std::wstring file_path);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  virtual ~Settings();

  // Creates the file if it is missing (quietly), or repairs a damaged one. Run once
  // per database object. False when the file could not be opened or written; the
  // object then keeps using the quiet creation path on later writes.
  [[nodiscard]] bool Initialize();

  // The getters read under the shared lock. False when the file is missing or can't
  // be read or repaired (after kBusyRetryLimitSeconds of retries for a busy file); a
  // missing file is not recreated by a reader. LastAttemptTime gives 0 for a time
  // outside 0 .. kLatestAttemptTime.
  [[nodiscard]] bool UploadsEnabled(bool* enabled);
  [[nodiscard]] bool LastAttemptTime(int64_t* time);
  [[nodiscard]] bool ClientId(UUID* client_id);

  // Read-modify-write under the exclusive lock.
  [[nodiscard]] bool StoreLastAttemptTime(int64_t time);
  // Sets or clears the consent bit, with the same protocol. The crash handler never
  // calls this; programs that manage consent (the database tool, the browser) do.
  [[nodiscard]] bool SetUploadsEnabled(bool enabled);

  // The read every getter uses: opens, locks shared, reads; rebuilds a bad record.
  [[nodiscard]] virtual bool ReadLocked(SettingsData* data);

  const std::wstring& file_path() const { return file_path_; }
  State state() const { return state_.load(); }

 private:
  // The exclusive, locked handle of an update with the record read (or rebuilt)
  // through it; empty on failure. Before the first successful Initialize the open is
  // quiet: first try the existing file, then create it.
  [[nodiscard]] ScopedLockedFile OpenForUpdate(SettingsData* data);
  // Takes the exclusive lock on a new handle, re-reads, and writes defaults only if
  // the record is still bad.
  [[nodiscard]] bool Rebuild(SettingsData* data);

  std::wstring file_path_;
  std::atomic<State> state_{State::kUninitialized};
};

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_SETTINGS_H_
