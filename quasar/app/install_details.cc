// The launcher's view of the sibling library's install-details payload.
#include "quasar/app/install_details.h"

#include <wchar.h>

#include <atomic>

namespace quasar {

namespace {

// Copies the wanted payload fields into an object that is published once through this atomic
// pointer and then read process-wide. Until one is published, readers get a default object.
std::atomic<const InstallDetails*> g_process_details{nullptr};

// Null gives an empty string whatever the length; a length of 300 copies the first 256 units.
std::wstring BoundedCopy(const wchar_t* text, size_t length) {
  if (text == nullptr) return {};
  if (length > InstallDetails::kMaxTextLength) length = InstallDetails::kMaxTextLength;
  return std::wstring(text, length);
}

}  // namespace

InstallDetails::InstallDetails(const InstallDetailsPayload* payload) {
  if (payload == nullptr) return;
  channel_ = BoundedCopy(payload->channel, payload->channel_length);
  extended_stable_ = payload->extended_stable == 1;
  if (payload->mode != nullptr && payload->mode->install_suffix != nullptr) {
    const wchar_t* suffix = payload->mode->install_suffix;
    install_suffix_ = BoundedCopy(suffix, wcsnlen(suffix, kMaxTextLength));
  }
}

void InstallDetails::SetForProcess(const void* payload) {
  auto* details = new InstallDetails(static_cast<const InstallDetailsPayload*>(payload));
  const InstallDetails* expected = nullptr;
  // A losing object was never published, so deleting it cannot invalidate a reference from Get().
  if (!g_process_details.compare_exchange_strong(expected, details)) delete details;
}

const InstallDetails& InstallDetails::Get() {
  const InstallDetails* details = g_process_details.load();
  if (details != nullptr) return *details;
  // The default is not stored in the global, so a later SetForProcess still takes effect.
  static const InstallDetails* const kDefault = new InstallDetails(nullptr);
  return *kDefault;
}

ChannelKind InstallDetails::ChannelKindFor(std::wstring_view channel) {
  if (channel == L"canary") return ChannelKind::kCanary;
  if (channel == L"dev") return ChannelKind::kDev;
  if (channel == L"beta") return ChannelKind::kBeta;
  // Stable is the empty text; the word "stable" itself would give kUnknown.
  if (channel.empty()) return ChannelKind::kStable;
  return ChannelKind::kUnknown;
}

}  // namespace quasar
