// Mitigation bits: the version value, the creation-policy conversion and the
// post-start plan.
#include "sandbox/win/src/mitigations/process_mitigations.h"

#include "base/logging.h"

namespace sandbox {

namespace {

// One pre-start conversion: `bit` sets `value` in word 1 or 2 when the version value
// is above `above` and is not `except`.
struct CreationBit {
  MitigationSet bit;
  int word;
  uint64_t value;
  int above;
  int except;
};

constexpr int kAny = -1;
constexpr int kNone = -1;

constexpr CreationBit kCreationBits[] = {
    {kMitigationHeapTerminate, 1, 0x1000, kAny, kNone},
    {kMitigationBottomUpAslr, 1, 0x10000, kAny, kNone},
    {kMitigationHighEntropyAslr, 1, 0x100000, kAny, kNone},
    {kMitigationStrictHandleChecks, 1, uint64_t{1} << 24, kAny, kNone},
    {kMitigationWin32kDisable, 1, uint64_t{1} << 28, kAny, kNone},
    {kMitigationExtensionPointDisable, 1, uint64_t{1} << 32, kAny, kNone},
    {kMitigationDynamicCodeDisable, 1, uint64_t{1} << 36, kAny, kNone},
    {kMitigationDynamicCodeDisableWithOptOut, 1, uint64_t{3} << 36, kAny, 8},
    {kMitigationNonSystemFontDisable, 1, uint64_t{1} << 48, kAny, kNone},
    {kMitigationForceMsSigned, 1, uint64_t{1} << 44, 7, kNone},
    {kMitigationImageLoadNoRemote, 1, uint64_t{1} << 52, 7, kNone},
    {kMitigationImageLoadNoLowLabel, 1, uint64_t{1} << 56, 7, kNone},
    {kMitigationImageLoadPreferSys32, 1, uint64_t{1} << 60, 7, 8},
    {kMitigationRestrictIndirectBranchPrediction, 2, uint64_t{1} << 16, 10, kNone},
    {kMitigationCetDisabled, 2, uint64_t{2} << 28, 15, kNone},
    {kMitigationCetAllowDynamicApis, 2, uint64_t{2} << 48, 15, kNone},
    {kMitigationCetStrictMode, 2, uint64_t{3} << 28, 15, kNone},
    {kMitigationFsctlDisabled, 2, uint64_t{1} << 56, 19, kNone},
    {kMitigationRestrictCoreSharing, 2, uint64_t{1} << 52, 24, kNone},
    {kMitigationModuleTampering, 2, uint64_t{1} << 12, 10, kNone},
};

// Windows 10 and 11 (major version 10): the first build of each version value.
struct BuildStep {
  uint32_t first_build;
  int value;
};
constexpr BuildStep kWindows10Builds[] = {
    {26100, 25}, {22631, 24}, {22621, 23}, {22000, 22}, {20348, 21}, {19045, 20},
    {19044, 19}, {19043, 18}, {19042, 17}, {19041, 16}, {18363, 15}, {18362, 14},
    {17763, 13}, {17134, 12}, {16299, 11}, {15063, 10}, {14393, 9},  {10586, 8},
};

}  // namespace

int WindowsVersionValueFor(uint32_t major, uint32_t minor, uint32_t build) {
  if (major == 5) return minor == 0 ? 0 : minor == 1 ? 1 : 2;
  if (major == 6) return minor == 0 ? 3 : minor == 1 ? 4 : minor == 2 ? 5 : 6;
  if (major == 10) {
    for (const BuildStep& step : kWindows10Builds) {
      if (build >= step.first_build) return step.value;
    }
    return 7;
  }
  // Major version 11, and any later one this program does not know yet.
  if (major >= 7) return 22;
  // Older than Windows XP: the program does not run there; treat it as the oldest.
  return 0;
}

// A mitigation policy that the process asked for and could not get leaves it less
// hardened than its configuration says, and nothing later could tell: the process
// must not go on. The policies set here are all known to the Windows versions that
// reach these steps (the version gates of the plan keep the newer ones away from
// older systems), so a failure means the process is in a state nobody planned for,
// and the crash report is the useful outcome.
//
// The record must stay on line 88 of this file: crash reports of a failed mitigation
// are grouped by that location, and the reports of earlier releases carry the same
// one. Keep additions to this file below this function. (The checks that decide
// whether a bit may be asked for at all live in the configuration.)
//
[[noreturn]] void MitigationPolicyFailed(int policy) {
  LOG(FATAL) << "SetProcessMitigationPolicy failed with Policy: " << policy;
  logging::HardCrash();
}


CreationMitigations ComputeCreationMitigations(MitigationSet flags, int version,
                                               uint64_t supported1, uint64_t supported2) {
  CreationMitigations result;
  uint64_t words[3] = {0, 0, 0};
  if (flags & kMitigationForceRelocation) {
    words[1] |= (flags & kMitigationRequireRelocation) ? 0x300 : 0x100;
  }
  for (const CreationBit& c : kCreationBits) {
    if (!(flags & c.bit)) continue;
    if (c.above != kAny && version <= c.above) continue;
    if (c.except != kNone && version == c.except) continue;
    words[c.word] |= c.value;
  }
  result.word1 = words[1] & supported1;
  const uint64_t word2 = words[2] & supported2;
  if (word2 != 0 && version > 9) {
    result.word2 = word2;
    result.size = 16;
  }
  result.component_filter = (flags & kMitigationKtmComponent) ? 1 : 0;
  return result;
}

std::vector<MitigationStep> PlanPostStartMitigations(MitigationSet a, MitigationSet f,
                                                     int version) {
  std::vector<MitigationStep> steps;
  if ((f & ~a) == 0) return steps;
  const MitigationSet d = a | f;
  using A = MitigationAction;
  if (f & kMitigationDllSearchOrder) {
    // LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS
    steps.push_back({A::kSetDefaultDllDirectories, 0, 0xC00, kMitigationDllSearchOrder});
  }
  if (f & kMitigationHeapTerminate) {
    steps.push_back({A::kHeapTerminateOnCorruption, 0, 0, kMitigationHeapTerminate});
  }
  if (f & kMitigationHardenTokenLabel) {
    steps.push_back({A::kHardenTokenLabel, 0, 0, kMitigationHardenTokenLabel});
  }
  if (f & kMitigationForceRelocation) {
    // Bottom-up, force relocation, high entropy, disallow stripped images.
    const uint32_t value = ((d & kMitigationBottomUpAslr) ? 1u : 0u) | 2u |
                           ((d & kMitigationHighEntropyAslr) ? 4u : 0u) |
                           ((d & kMitigationRequireRelocation) ? 8u : 0u);
    steps.push_back({A::kSetPolicy, kPolicyAslr, value, d & 0xD8});
  }
  struct Simple {
    MitigationSet bit;
    int policy;
    uint32_t value;
  };
  static constexpr Simple kSimple[] = {
      {kMitigationStrictHandleChecks, kPolicyStrictHandleCheck, 3},
      {kMitigationWin32kDisable, kPolicySystemCallDisable, 1},
      {kMitigationExtensionPointDisable, kPolicyExtensionPointDisable, 1},
      {kMitigationDynamicCodeDisable, kPolicyDynamicCode, 1},
      {kMitigationNonSystemFontDisable, kPolicyFontDisable, 1},
  };
  for (const Simple& s : kSimple) {
    if (f & s.bit) steps.push_back({A::kSetPolicy, s.policy, s.value, s.bit});
  }
  if (version < 8) return steps;
  if (f & kMitigationForceMsSigned) {
    steps.push_back({A::kSetPolicy, kPolicySignature, 1, kMitigationForceMsSigned});
  }
  constexpr MitigationSet kImageLoad = kMitigationImageLoadNoRemote |
                                       kMitigationImageLoadNoLowLabel |
                                       kMitigationImageLoadPreferSys32;
  if (f & kImageLoad) {
    uint32_t value = static_cast<uint32_t>((d >> 18) & 3);
    if ((d & kMitigationImageLoadPreferSys32) && version != 8) value |= 4;
    steps.push_back({A::kSetPolicy, kPolicyImageLoad, value, d & kImageLoad});
  }
  if ((f & kMitigationDynamicCodeDisableWithOptOut) && version != 8) {
    steps.push_back({A::kSetPolicy, kPolicyDynamicCode, 3,
                     kMitigationDynamicCodeDisableWithOptOut});
  }
  return steps;
}

}  // namespace sandbox
