// The guard-page allocator's part of a crash signature: for the dump stream this
// component writes (kCrashStreamType), "guard:" and the error type it found, so that
// a local triage of a stored dump can tell a use-after-free from an overflow.
//
//   faultbay::DumpTriage triage(&OpenModuleFile, &samp_guard::GuardSignaturePart);
//
// Other streams give nothing; a stream of this type that does not parse gives
// "guard:unreadable-analysis".
#ifndef COMPONENTS_SAMP_GUARD_CRASH_HANDLER_SIGNATURE_PART_H_
#define COMPONENTS_SAMP_GUARD_CRASH_HANDLER_SIGNATURE_PART_H_

#include <stdint.h>

#include <optional>
#include <string>

namespace samp_guard {

std::optional<std::string> GuardSignaturePart(uint32_t stream_type, const std::string& data);

}  // namespace samp_guard

#endif  // COMPONENTS_SAMP_GUARD_CRASH_HANDLER_SIGNATURE_PART_H_
