// The guard-page allocator's part of a crash signature.
#include "components/samp_guard/crash_handler/signature_part.h"

#include "components/samp_guard/common/allocator_state.h"
#include "components/samp_guard/crash_handler/crash.pb.h"
#include "components/samp_guard/crash_handler/crash_handler.h"

namespace samp_guard {

// Streams of another type return nullopt before their bytes are parsed, so only this component's
// own stream yields a part.
std::optional<std::string> GuardSignaturePart(uint32_t stream_type, const std::string& data) {
  if (stream_type != kCrashStreamType) return std::nullopt;
  Crash crash;
  // A message that parses but lacks fault_kind counts as unreadable too.
  if (!crash.ParseFromString(data) || !crash.has_fault_kind()) {
    return std::string("guard:unreadable-analysis");
  }
  return std::string("guard:") + ErrorTypeName(static_cast<uint32_t>(crash.fault_kind()));
}

}  // namespace samp_guard
