/*
 * Checks how InstallDetails reads a payload that another module lays out in memory. The first test
 * writes raw bytes at fixed offsets, so it does not depend on the struct declarations it is meant
 * to check. The others fill the structs or pass null to cover defaults, bounds on text and the
 * mapping from channel text to ChannelKind.
 */
#include "quasar/app/install_details.h"

#include <gtest/gtest.h>

#include <string.h>

namespace quasar {
namespace {

TEST(InstallDetailsTest, ReadsTheFieldsAtTheirOffsets) {
  // Built as raw bytes, the way the sibling library lays it out.
  alignas(8) uint8_t payload[0x50];
  alignas(8) uint8_t mode[0x20];
  memset(payload, 0xCC, sizeof(payload));
  // With 0xCC everywhere else, a read at a wrong offset yields garbage rather than a plausible
  // zero or null.
  memset(mode, 0xCC, sizeof(mode));
  const wchar_t suffix[] = L" Beta";
  const wchar_t channel[] = L"betaXXXX";  // only the first four units belong to it
  const void* mode_ptr = mode;
  const void* suffix_ptr = suffix;
  const void* channel_ptr = channel;
  // Counted in wchar_t units, not bytes. The text has no terminator after "beta", so the reader
  // must stop by this count.
  const uint64_t channel_length = 4;
  memcpy(mode + 0x18, &suffix_ptr, 8);
  memcpy(payload + 0x10, &mode_ptr, 8);
  memcpy(payload + 0x18, &channel_ptr, 8);
  memcpy(payload + 0x20, &channel_length, 8);
  // The neighbouring bytes stay 0xCC, which is not 1, so a read one byte off makes
  // extended_stable() false.
  payload[0x49] = 1;

  InstallDetails details(reinterpret_cast<const InstallDetailsPayload*>(payload));
  EXPECT_EQ(details.channel(), L"beta");
  EXPECT_EQ(details.channel_kind(), ChannelKind::kBeta);
  EXPECT_TRUE(details.extended_stable());
  EXPECT_EQ(details.install_suffix(), L" Beta");
}

TEST(InstallDetailsTest, MissingPiecesReadAsDefaults) {
  InstallDetails none(nullptr);
  EXPECT_EQ(none.channel(), L"");
  EXPECT_EQ(none.channel_kind(), ChannelKind::kStable);
  EXPECT_FALSE(none.extended_stable());
  EXPECT_EQ(none.install_suffix(), L"");

  InstallDetailsPayload payload = {};
  payload.channel = nullptr;
  payload.channel_length = 99;  // no text behind it
  payload.extended_stable = 2;  // only 1 means extended stable
  InstallDetails empty(&payload);
  EXPECT_EQ(empty.channel(), L"");
  EXPECT_FALSE(empty.extended_stable());
  EXPECT_EQ(empty.install_suffix(), L"");
}

TEST(InstallDetailsTest, LongTextsAreBounded) {
  std::wstring long_text(10000, L'x');
  InstallModeRecord mode = {};
  // The suffix comes as a bare pointer and the channel with a length, so both ways of finding the
  // end meet the limit.
  mode.install_suffix = long_text.c_str();
  InstallDetailsPayload payload = {};
  payload.mode = &mode;
  payload.channel = long_text.c_str();
  payload.channel_length = long_text.size();
  InstallDetails details(&payload);
  EXPECT_EQ(details.channel().size(), InstallDetails::kMaxTextLength);
  EXPECT_EQ(details.install_suffix().size(), InstallDetails::kMaxTextLength);
}

TEST(InstallDetailsTest, ChannelKinds) {
  struct Case {
    const wchar_t* channel;
    ChannelKind kind;
  } cases[] = {
      {L"canary", ChannelKind::kCanary}, {L"dev", ChannelKind::kDev},
      {L"beta", ChannelKind::kBeta},     {L"", ChannelKind::kStable},
      {L"Beta", ChannelKind::kUnknown},  {L"extended", ChannelKind::kUnknown},
  };
  // Matching is case-sensitive: "beta" is kBeta while "Beta" is kUnknown. Empty text counts as
  // stable, not as unknown.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(InstallDetails::ChannelKindFor(c.channel), c.kind);
  }
}

}  // namespace
}  // namespace quasar
