// The numbered presets that describe how far a target is confined: token presets,
// integrity labels and job presets. The numbers are part of the configuration
// interface (a policy stores them as ints and its diagnostics print their names), so
// they are fixed here once for all sandbox code.
//
//   std::optional<uint32_t> rid = IntegrityRidForLabel(kIntegrityLow);  // 0x1000
#ifndef SANDBOX_WIN_SRC_SECURITY_SECURITY_LEVEL_H_
#define SANDBOX_WIN_SRC_SECURITY_SECURITY_LEVEL_H_

#include <stdint.h>

#include <optional>

namespace sandbox {

// Token presets, from the most confined to the least (TokenPreset).
enum TokenPreset : int {
  kTokenLockdown = 0,
  kTokenLimited = 1,
  kTokenInteractive = 2,
  kTokenRestrictedNonAdmin = 3,
  kTokenRestrictedSameAccess = 4,
  kTokenUnprotected = 5,
  kTokenInvalid = 6,  // last value: building a token of this level fails
};

// Integrity labels (IntegrityLabel); kIntegrityNone leaves the label as it is.
enum IntegrityLabel : int {
  kIntegritySystem = 0,
  kIntegrityHigh = 1,
  kIntegrityMedium = 2,
  kIntegrityMediumLow = 3,
  kIntegrityLow = 4,
  kIntegrityBelowLow = 5,
  kIntegrityUntrusted = 6,
  kIntegrityNone = 7,
};

// Job presets (JobPreset); any other value makes a job without limits.
enum JobPreset : int {
  kJobLockdown = 0,
  kJobLimitedUser = 1,
  kJobInteractive = 2,
  kJobUnprotected = 3,
};

// The mandatory-label RID of `label` (the label SID is S-1-16-RID), nullopt for
// kIntegrityNone. A value outside 0..7 is a fatal error.
[[nodiscard]] std::optional<uint32_t> IntegrityRidForLabel(int label);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_SECURITY_LEVEL_H_
