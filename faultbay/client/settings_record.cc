// The settings file's record from and to its bytes.
#include "faultbay/client/settings_record.h"

#include <string.h>

namespace faultbay {

std::optional<SettingsData> DecodeSettingsRecord(std::string_view bytes,
                                                 SettingsDamage* damage) {
  if (bytes.empty()) {
    *damage = SettingsDamage::kEmpty;
    return std::nullopt;
  }
  if (bytes.size() < sizeof(SettingsData)) {
    *damage = SettingsDamage::kTooSmall;
    return std::nullopt;
  }
  SettingsData data;
  memcpy(static_cast<void*>(&data), bytes.data(), sizeof(data));
  if (data.magic != SettingsData::kMagic) {
    *damage = SettingsDamage::kWrongMagic;
    return std::nullopt;
  }
  if (data.version != SettingsData::kVersion) {
    *damage = SettingsDamage::kWrongVersion;
    return std::nullopt;
  }
  *damage = SettingsDamage::kNone;
  return data;
}

std::string EncodeSettingsRecord(const SettingsData& data) {
  std::string bytes(sizeof(data), '\0');
  memcpy(bytes.data(), static_cast<const void*>(&data), sizeof(data));
  return bytes;
}

std::string SettingsDamageText(SettingsDamage damage, size_t size) {
  switch (damage) {
    case SettingsDamage::kNone:
    case SettingsDamage::kEmpty:
      return std::string();
    case SettingsDamage::kTooSmall:
      return "Settings file too small: minimum " + std::to_string(sizeof(SettingsData)) +
             ", observed " + std::to_string(size);
    case SettingsDamage::kWrongMagic:
      return "Settings magic is not " + std::to_string(SettingsData::kMagic);
    case SettingsDamage::kWrongVersion:
      return "Settings version is not " + std::to_string(SettingsData::kVersion);
  }
  return std::string();
}

}  // namespace faultbay
