// InstallDetails: the launcher's read-only view of the install-details payload that the
// sibling library quasar_elf.dll hands out (channel, extended-stable flag and install
// suffix). One process-wide instance is created at start-up and never freed.
//
//   InstallDetails::SetForProcess(elf.get_install_details_payload());
//   if (InstallDetails::Get().extended_stable()) ...
//
// The payload is laid out by the sibling library; the launcher reads only the fields of
// InstallDetailsPayload below, at their fixed offsets.
#ifndef QUASAR_APP_INSTALL_DETAILS_H_
#define QUASAR_APP_INSTALL_DETAILS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace quasar {

#pragma pack(push, 1)
// The install-mode record the payload points at. Fields other than the suffix belong to
// the sibling library.
struct InstallModeRecord {
  uint8_t opaque0[0x18];
  const wchar_t* install_suffix;  // null-terminated UTF-16, appended to the product path
};
static_assert(offsetof(InstallModeRecord, install_suffix) == 0x18);
static_assert(sizeof(InstallModeRecord) == 0x20);

struct InstallDetailsPayload {
  uint8_t opaque0[0x10];
  const InstallModeRecord* mode;  // 0x10
  const wchar_t* channel;         // 0x18, UTF-16, not necessarily null-terminated
  uint64_t channel_length;        // 0x20, in code units
  uint8_t opaque1[0x49 - 0x28];
  uint8_t extended_stable;        // 0x49, 1 = extended stable channel
  uint8_t opaque2[6];
};
static_assert(offsetof(InstallDetailsPayload, mode) == 0x10);
static_assert(offsetof(InstallDetailsPayload, channel) == 0x18);
static_assert(offsetof(InstallDetailsPayload, channel_length) == 0x20);
static_assert(offsetof(InstallDetailsPayload, extended_stable) == 0x49);
static_assert(sizeof(InstallDetailsPayload) == 0x50);
#pragma pack(pop)

// Channels that the pre-read decision tells apart.
enum class ChannelKind : int {
  kUnknown = 0,
  kCanary = 1,
  kDev = 2,
  kBeta = 3,
  kStable = 4,
};

class InstallDetails {
 public:
  // Longest channel name and install suffix taken from the payload. Longer texts are
  // cut; a well-formed payload never comes near.
  static constexpr size_t kMaxTextLength = 256;

  // A view of `payload`, which may be null (then: stable channel, no suffix). The
  // texts are copied at construction.
  explicit InstallDetails(const InstallDetailsPayload* payload);

  // Creates the process-wide instance around `payload` (step 2 of start-up). A second
  // call is ignored.
  static void SetForProcess(const void* payload);
  // The process-wide instance; a default (stable, no suffix) one when SetForProcess
  // was never called.
  static const InstallDetails& Get();

  // Empty for the stable channel; "beta", "dev", "canary" or another text.
  const std::wstring& channel() const { return channel_; }
  bool extended_stable() const { return extended_stable_; }
  // Empty for the default install.
  const std::wstring& install_suffix() const { return install_suffix_; }
  ChannelKind channel_kind() const { return ChannelKindFor(channel_); }

  static ChannelKind ChannelKindFor(std::wstring_view channel);

 private:
  std::wstring channel_;
  std::wstring install_suffix_;
  bool extended_stable_ = false;
};

}  // namespace quasar

#endif  // QUASAR_APP_INSTALL_DETAILS_H_
