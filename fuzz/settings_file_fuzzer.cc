// The settings file "settings.dat": a whole file decoded. What decodes must encode to
// the file's first 40 bytes, and those must decode to the same record; a rejected
// file must name its reason (the one its size, magic and version give) and hand out
// no record; the last-attempt time a reader takes is never outside 0 .. the latest.
#include <string.h>

#include <optional>
#include <string>
#include <string_view>

#include "faultbay/client/settings_record.h"
#include "fuzz/fuzz_support.h"

namespace {

bool SameRecord(const faultbay::SettingsData& a, const faultbay::SettingsData& b) {
  return a.magic == b.magic && a.version == b.version && a.options == b.options &&
         a.reserved == b.reserved && a.last_attempt_time == b.last_attempt_time &&
         a.client_id == b.client_id;
}

// The reason the file's bytes call for, worked out apart from the decoder.
faultbay::SettingsDamage ExpectedDamage(std::string_view bytes) {
  if (bytes.empty()) return faultbay::SettingsDamage::kEmpty;
  if (bytes.size() < 40) return faultbay::SettingsDamage::kTooSmall;
  if (bytes.substr(0, 4) != "sdBF") return faultbay::SettingsDamage::kWrongMagic;
  if (bytes.substr(4, 4) != std::string_view("\x01\x00\x00\x00", 4)) {
    return faultbay::SettingsDamage::kWrongVersion;
  }
  return faultbay::SettingsDamage::kNone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  const std::string_view bytes = kestrel_fuzz::Bytes(data, size);
  faultbay::SettingsDamage damage = faultbay::SettingsDamage::kNone;
  std::optional<faultbay::SettingsData> first = faultbay::DecodeSettingsRecord(bytes, &damage);
  FUZZ_ASSERT(damage == ExpectedDamage(bytes));
  if (!first) {
    FUZZ_ASSERT(damage != faultbay::SettingsDamage::kNone);
    // Every reason but an empty file has its log line.
    FUZZ_ASSERT(faultbay::SettingsDamageText(damage, size).empty() ==
                (damage == faultbay::SettingsDamage::kEmpty));
    return 0;
  }
  FUZZ_ASSERT(damage == faultbay::SettingsDamage::kNone);
  FUZZ_ASSERT(first->magic == faultbay::SettingsData::kMagic);
  FUZZ_ASSERT(first->version == faultbay::SettingsData::kVersion);

  const int64_t time = faultbay::SettingsAttemptTime(*first);
  FUZZ_ASSERT(time >= 0 && time <= faultbay::kLatestSettingsAttemptTime);
  FUZZ_ASSERT(time == first->last_attempt_time ||
              (time == 0 && !faultbay::IsSettingsAttemptTimeInRange(first->last_attempt_time)));

  const std::string file = faultbay::EncodeSettingsRecord(*first);
  FUZZ_ASSERT(file.size() == 40);
  FUZZ_ASSERT(file == bytes.substr(0, 40));
  faultbay::SettingsDamage damage_again = faultbay::SettingsDamage::kTooSmall;
  std::optional<faultbay::SettingsData> second =
      faultbay::DecodeSettingsRecord(file, &damage_again);
  FUZZ_ASSERT(second);
  FUZZ_ASSERT(damage_again == faultbay::SettingsDamage::kNone);
  FUZZ_ASSERT(SameRecord(*first, *second));
  FUZZ_ASSERT(faultbay::EncodeSettingsRecord(*second) == file);

  // A writer's change of the consent bit or the time goes through the same bytes.
  faultbay::SettingsData changed = *second;
  changed.options ^= faultbay::SettingsData::kUploadsEnabled;
  changed.last_attempt_time = time;
  std::optional<faultbay::SettingsData> third =
      faultbay::DecodeSettingsRecord(faultbay::EncodeSettingsRecord(changed), &damage_again);
  FUZZ_ASSERT(third && SameRecord(*third, changed));
  return 0;
}
