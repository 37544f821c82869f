// MitigationSet: the 64-bit set of hardening options of a process, and the two ways
// the same bits reach Windows: converted into the creation-policy words of a new
// process, or applied step by step to the running process. Everything here is pure
// (the Windows version value and the platform's supported mask are inputs); the
// Windows half is process_mitigations_win.h.
//
//   CreationMitigations c = ComputeCreationMitigations(kMitigationForceRelocation, 14,
//                                                      ~0ull, ~0ull);
//   // c.word1 == 0x100, c.size == 8
#ifndef SANDBOX_WIN_SRC_MITIGATIONS_PROCESS_MITIGATIONS_H_
#define SANDBOX_WIN_SRC_MITIGATIONS_PROCESS_MITIGATIONS_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sandbox {

using MitigationSet = uint64_t;

inline constexpr MitigationSet kMitigationForceRelocation = 0x8;
inline constexpr MitigationSet kMitigationRequireRelocation = 0x10;
inline constexpr MitigationSet kMitigationHeapTerminate = 0x20;
inline constexpr MitigationSet kMitigationBottomUpAslr = 0x40;
inline constexpr MitigationSet kMitigationHighEntropyAslr = 0x80;
inline constexpr MitigationSet kMitigationStrictHandleChecks = 0x100;
inline constexpr MitigationSet kMitigationDllSearchOrder = 0x200;
inline constexpr MitigationSet kMitigationHardenTokenLabel = 0x400;
inline constexpr MitigationSet kMitigationWin32kDisable = 0x800;
inline constexpr MitigationSet kMitigationExtensionPointDisable = 0x1000;
inline constexpr MitigationSet kMitigationDynamicCodeDisable = 0x2000;
inline constexpr MitigationSet kMitigationDynamicCodeDisableWithOptOut = 0x4000;
inline constexpr MitigationSet kMitigationDynamicCodeOptOutThisThread = 0x8000;
inline constexpr MitigationSet kMitigationNonSystemFontDisable = 0x10000;
inline constexpr MitigationSet kMitigationForceMsSigned = 0x20000;
inline constexpr MitigationSet kMitigationImageLoadNoRemote = 0x40000;
inline constexpr MitigationSet kMitigationImageLoadNoLowLabel = 0x80000;
inline constexpr MitigationSet kMitigationImageLoadPreferSys32 = 0x100000;
inline constexpr MitigationSet kMitigationRestrictIndirectBranchPrediction = 0x200000;
inline constexpr MitigationSet kMitigationCetDisabled = 0x400000;
inline constexpr MitigationSet kMitigationKtmComponent = 0x800000;
inline constexpr MitigationSet kMitigationCetAllowDynamicApis = 0x1000000;
inline constexpr MitigationSet kMitigationCetStrictMode = 0x2000000;
inline constexpr MitigationSet kMitigationFsctlDisabled = 0x4000000;
inline constexpr MitigationSet kMitigationRestrictCoreSharing = 0x8000000;
inline constexpr MitigationSet kMitigationModuleTampering = 0x10000000;

// Bits that may be applied to a running process.
inline constexpr MitigationSet kPostStartMitigationsMask = 0x1F7F7B;
// Bits that may not be given for process creation.
inline constexpr MitigationSet kNotAllowedPreStartMask = 0x300;

// Windows PROCESS_MITIGATION_POLICY numbers used here.
enum MitigationPolicyNumber : int {
  kPolicyAslr = 1,
  kPolicyDynamicCode = 2,
  kPolicyStrictHandleCheck = 3,
  kPolicySystemCallDisable = 4,
  kPolicyMitigationOptionsMask = 5,
  kPolicyExtensionPointDisable = 6,
  kPolicySignature = 8,
  kPolicyFontDisable = 9,
  kPolicyImageLoad = 10,
};

// The program's Windows version value: 0..2 for 5.x, 3..6 for 6.x, 7..25 for
// Windows 10 and 11 by build number, 22 for major version 11 and any unknown major
// version from 7 up.
int WindowsVersionValueFor(uint32_t major, uint32_t minor, uint32_t build);

struct CreationMitigations {
  uint64_t word1 = 0;
  uint64_t word2 = 0;  // 0 whenever size is 8
  size_t size = 8;     // bytes of PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY: 8 or 16
  uint32_t component_filter = 0;  // 1 to block the KTM component
};

// The creation-policy words of `flags` on Windows version value `version`,
// intersected with what the platform supports (`supported1`, `supported2`). The
// second word is kept only when it is non-zero after masking and `version` is above 9.
CreationMitigations ComputeCreationMitigations(MitigationSet flags, int version,
                                               uint64_t supported1, uint64_t supported2);

// One step of applying mitigations to the running process.
enum class MitigationAction {
  kSetDefaultDllDirectories,   // value: the LOAD_LIBRARY_SEARCH_* flags
  kHeapTerminateOnCorruption,
  kHardenTokenLabel,
  kSetPolicy,                  // policy and value: SetProcessMitigationPolicy
};
struct MitigationStep {
  MitigationAction action;
  int policy = 0;
  uint32_t value = 0;
  MitigationSet applied_bits = 0;  // what the applied set gains when the step succeeds

  bool operator==(const MitigationStep&) const = default;
};

// The steps that apply `additional` on top of `already_applied`, in order; empty when
// `additional` adds nothing.
std::vector<MitigationStep> PlanPostStartMitigations(MitigationSet already_applied,
                                                     MitigationSet additional, int version);

// Ends the process: a mitigation policy the process asked for could not be set.
[[noreturn]] void MitigationPolicyFailed(int policy);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_MITIGATIONS_PROCESS_MITIGATIONS_H_
