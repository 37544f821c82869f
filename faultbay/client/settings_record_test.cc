#include "faultbay/client/settings_record.h"

#include <stdint.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace faultbay {
namespace {

// A settings file written out by hand, byte by byte: uploads on, last attempt
// 0x0102030405060708, client id bytes 0x10 .. 0x1F.
std::string HandWrittenFile() {
  std::string bytes = "sdBF";
  bytes += std::string("\x01\x00\x00\x00", 4);  // version 1
  bytes += std::string("\x01\x00\x00\x00", 4);  // options: uploads enabled
  bytes += std::string("\x00\x00\x00\x00", 4);  // reserved
  bytes += std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(0x10 + i);
  return bytes;
}

UUID HandWrittenId() {
  uint8_t id[16];
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0x10 + i);
  UUID uuid;
  uuid.InitializeFromBytes(id);
  return uuid;
}

bool SameRecord(const SettingsData& a, const SettingsData& b) {
  return a.magic == b.magic && a.version == b.version && a.options == b.options &&
         a.reserved == b.reserved && a.last_attempt_time == b.last_attempt_time &&
         a.client_id == b.client_id;
}

TEST(SettingsRecordTest, FileBytesDecodeToTheirFields) {
  SettingsDamage damage = SettingsDamage::kTooSmall;
  std::optional<SettingsData> data = DecodeSettingsRecord(HandWrittenFile(), &damage);
  ASSERT_TRUE(data);
  EXPECT_EQ(damage, SettingsDamage::kNone);
  EXPECT_EQ(data->magic, SettingsData::kMagic);
  EXPECT_EQ(data->version, 1u);
  EXPECT_EQ(data->options, SettingsData::kUploadsEnabled);
  EXPECT_EQ(data->reserved, 0u);
  EXPECT_EQ(data->last_attempt_time, 0x0102030405060708);
  EXPECT_EQ(data->client_id, HandWrittenId());
  // Set option bits and reserved bytes that this version does not use are kept as
  // they are, so that a read-modify-write does not drop them.
  std::string odd = HandWrittenFile();
  odd[8] = '\xFE';
  odd[12] = 'r';
  data = DecodeSettingsRecord(odd, &damage);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->options, 0xFEu);
  EXPECT_EQ(data->reserved, static_cast<uint32_t>('r'));
  EXPECT_EQ(EncodeSettingsRecord(*data), odd);
}

TEST(SettingsRecordTest, RecordsEncodeToTheFileBytes) {
  SettingsData data;
  data.options = SettingsData::kUploadsEnabled;
  data.last_attempt_time = 0x0102030405060708;
  data.client_id = HandWrittenId();
  EXPECT_EQ(EncodeSettingsRecord(data), HandWrittenFile());

  // A fresh record: "sdBF", version 1, everything else 0.
  std::string fresh = EncodeSettingsRecord(SettingsData());
  ASSERT_EQ(fresh.size(), 40u);
  EXPECT_EQ(fresh.substr(0, 8), std::string("sdBF\x01\x00\x00\x00", 8));
  EXPECT_EQ(fresh.substr(8), std::string(32, '\0'));
}

TEST(SettingsRecordTest, LongerFilesUseOnlyTheirFirstFortyBytes) {
  for (size_t extra : {1u, 8u, 4096u}) {
    SCOPED_TRACE(extra);
    SettingsDamage damage = SettingsDamage::kTooSmall;
    std::optional<SettingsData> data =
        DecodeSettingsRecord(HandWrittenFile() + std::string(extra, '\xAA'), &damage);
    ASSERT_TRUE(data);
    EXPECT_EQ(damage, SettingsDamage::kNone);
    EXPECT_EQ(EncodeSettingsRecord(*data), HandWrittenFile());
  }
}

TEST(SettingsRecordTest, DamagedFilesGiveTheirReasonAndNoRecord) {
  const std::string valid = HandWrittenFile();
  std::string bad_magic = valid;
  bad_magic[0] = 'S';
  std::string magic_only_big_endian = valid;
  magic_only_big_endian.replace(0, 4, "FBds");
  std::string version_0 = valid;
  version_0[4] = 0;
  std::string version_2 = valid;
  version_2[4] = 2;
  std::string version_high_byte = valid;
  version_high_byte[7] = 1;
  std::string both_wrong = bad_magic;
  both_wrong[4] = 2;
  struct Case {
    const char* name;
    std::string bytes;
    SettingsDamage damage;
    const char* text;
  } cases[] = {
      {"empty", "", SettingsDamage::kEmpty, ""},
      {"1 byte", "s", SettingsDamage::kTooSmall,
       "Settings file too small: minimum 40, observed 1"},
      {"39 bytes", valid.substr(0, 39), SettingsDamage::kTooSmall,
       "Settings file too small: minimum 40, observed 39"},
      {"bad magic", bad_magic, SettingsDamage::kWrongMagic, "Settings magic is not 1178756211"},
      {"magic in the wrong byte order", magic_only_big_endian, SettingsDamage::kWrongMagic,
       "Settings magic is not 1178756211"},
      {"version 0", version_0, SettingsDamage::kWrongVersion, "Settings version is not 1"},
      {"version 2", version_2, SettingsDamage::kWrongVersion, "Settings version is not 1"},
      {"version 0x01000001", version_high_byte, SettingsDamage::kWrongVersion,
       "Settings version is not 1"},
      {"magic and version wrong", both_wrong, SettingsDamage::kWrongMagic,
       "Settings magic is not 1178756211"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsDamage damage = SettingsDamage::kNone;
    EXPECT_FALSE(DecodeSettingsRecord(c.bytes, &damage));
    EXPECT_EQ(damage, c.damage);
    EXPECT_EQ(SettingsDamageText(damage, c.bytes.size()), c.text);
  }
  EXPECT_EQ(SettingsDamageText(SettingsDamage::kNone, 40), "");
}

TEST(SettingsRecordTest, RecordsSurviveARoundTrip) {
  SettingsData data;
  data.options = 0xFFFFFFFF;
  data.reserved = 7;
  data.last_attempt_time = INT64_MIN;
  data.client_id.InitializeWithNew();
  SettingsDamage damage = SettingsDamage::kTooSmall;
  std::optional<SettingsData> back = DecodeSettingsRecord(EncodeSettingsRecord(data), &damage);
  ASSERT_TRUE(back);
  EXPECT_TRUE(SameRecord(*back, data));
  // The decoder keeps an out-of-range time as it is: only readers of the time map it.
  EXPECT_EQ(back->last_attempt_time, INT64_MIN);
}

// Times that no clock gives read as "no upload yet".
TEST(SettingsRecordTest, OutOfRangeAttemptTimesReadAsNoUploadYet) {
  struct Case {
    int64_t stored;
    bool in_range;
    int64_t read;
  } cases[] = {
      {INT64_MIN, false, 0},
      {INT64_MIN + 1, false, 0},
      {-1, false, 0},
      {0, true, 0},
      {1, true, 1},
      {1767225600, true, 1767225600},
      {253402300799, true, 253402300799},  // 9999-12-31 23:59:59 UTC
      {253402300800, false, 0},
      {INT64_MAX, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    SettingsData data;
    data.last_attempt_time = c.stored;
    EXPECT_EQ(IsSettingsAttemptTimeInRange(c.stored), c.in_range);
    EXPECT_EQ(SettingsAttemptTime(data), c.read);
  }
  EXPECT_EQ(kLatestSettingsAttemptTime, 253402300799);
}

}  // namespace
}  // namespace faultbay
