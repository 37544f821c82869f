// The byte format of the settings file "settings.dat", without any file I/O.
//
// The whole file is one 40-byte record (SettingsData), little-endian. A file longer
// than the record is accepted and only its first 40 bytes count; a file shorter than
// the record, or one with the wrong magic or version, is damaged. An empty file is a
// new one (or one emptied by an old writer): damaged too, but nothing to report.
// Writers always write exactly the 40 bytes.
//
//   SettingsDamage damage;
//   std::optional<SettingsData> data = DecodeSettingsRecord(bytes, &damage);
//   if (!data) LOG(ERROR) << SettingsDamageText(damage, bytes.size());
//   int64_t last = SettingsAttemptTime(*data);  // 0 unless 0 .. kLatestSettingsAttemptTime
//   std::string file = EncodeSettingsRecord(*data);
#ifndef FAULTBAY_CLIENT_SETTINGS_RECORD_H_
#define FAULTBAY_CLIENT_SETTINGS_RECORD_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "faultbay/client/uuid.h"

namespace faultbay {

// The whole file, 40 bytes, little-endian.
#pragma pack(push, 1)
struct SettingsData {
  static constexpr uint32_t kMagic = 0x46426473;  // 'FBds'; "sdBF" on disk
  static constexpr uint32_t kVersion = 1;
  static constexpr uint32_t kUploadsEnabled = 1u << 0;

  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t options = 0;
  uint32_t reserved = 0;
  int64_t last_attempt_time = 0;  // seconds since 1970-01-01 UTC; 0 = never
  UUID client_id;
};
#pragma pack(pop)
static_assert(sizeof(SettingsData) == 40);
static_assert(offsetof(SettingsData, version) == 4);
static_assert(offsetof(SettingsData, options) == 8);
static_assert(offsetof(SettingsData, reserved) == 12);
static_assert(offsetof(SettingsData, last_attempt_time) == 16);
static_assert(offsetof(SettingsData, client_id) == 24);

// Why a settings file's bytes give no record.
enum class SettingsDamage {
  kNone = 0,      // a record came out
  kEmpty,         // no bytes at all: a new file, rebuilt without a word
  kTooSmall,      // 1 to 39 bytes
  kWrongMagic,    // the first 4 bytes are not "sdBF"
  kWrongVersion,  // the magic is right, the version is not 1
};

// The latest last-attempt time taken as real (9999-12-31 23:59:59 UTC). An earlier
// one than 1970 or a later one than this reads as "no upload yet" (0).
inline constexpr int64_t kLatestSettingsAttemptTime = 253402300799;

// The record held by the first 40 bytes of `bytes` (a settings file's contents), or
// none with *damage set to the reason. The magic is checked before the version.
// *damage is kNone when a record comes out.
[[nodiscard]] std::optional<SettingsData> DecodeSettingsRecord(std::string_view bytes,
                                                              SettingsDamage* damage);

// The 40 bytes of the file that holds `data`, every field as it is.
std::string EncodeSettingsRecord(const SettingsData& data);

// The log line for a damaged file of `size` bytes, as the settings code writes it:
// "Settings file too small: minimum 40, observed 39", "Settings magic is not
// 1178756211", "Settings version is not 1". Empty for kNone and kEmpty (nothing to
// report).
std::string SettingsDamageText(SettingsDamage damage, size_t size);

// True for the last-attempt times that a clock can have given: 0 .. kLatestSettingsAttemptTime.
constexpr bool IsSettingsAttemptTimeInRange(int64_t time) {
  return time >= 0 && time <= kLatestSettingsAttemptTime;
}

// The record's last-attempt time as readers take it: 0 ("no upload yet") for one out
// of range, so that the rate limit's arithmetic (now minus the last attempt) never
// meets a time that no clock gives.
constexpr int64_t SettingsAttemptTime(const SettingsData& data) {
  return IsSettingsAttemptTimeInRange(data.last_attempt_time) ? data.last_attempt_time : 0;
}

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_SETTINGS_RECORD_H_
