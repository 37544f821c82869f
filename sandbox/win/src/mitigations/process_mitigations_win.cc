// Mitigations on the running process and for process creation.
#include "sandbox/win/src/mitigations/process_mitigations_win.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/security/acl_win.h"

namespace sandbox {

namespace {

std::atomic<uint64_t> g_applied{0};

struct SupportedMask {
  bool read = false;
  uint64_t words[2] = {0, 0};
};
absl::Mutex g_mask_lock(absl::kConstInit);
SupportedMask g_mask ABSL_GUARDED_BY(g_mask_lock);

SupportedMask PlatformSupportedMask(int version) {
  absl::MutexLock lock(&g_mask_lock);
  if (!g_mask.read) {
    uint64_t words[2] = {0, 0};  // a system that writes nothing supports nothing
    const SIZE_T size = version < 10 ? 8 : 16;
    CHECK(Platform().get_process_mitigation_policy(GetCurrentProcess(),
                                                   ProcessMitigationOptionsMask, words, size))
        << "GetProcessMitigationPolicy(ProcessMitigationOptionsMask): "
        << logging::ErrorCodeText(GetLastError());
    g_mask.words[0] = words[0];
    g_mask.words[1] = words[1];
    g_mask.read = true;
  }
  return g_mask;
}

bool RunStep(const MitigationStep& step) {
  switch (step.action) {
    case MitigationAction::kSetDefaultDllDirectories:
      if (!Platform().set_default_dll_directories(step.value)) {
        PLOG(ERROR) << "SetDefaultDllDirectories";
        return false;
      }
      return true;
    case MitigationAction::kHeapTerminateOnCorruption:
      if (!Platform().heap_set_information(nullptr, HeapEnableTerminationOnCorruption, nullptr,
                                           0)) {
        PLOG(ERROR) << "HeapSetInformation";
        return false;
      }
      return true;
    case MitigationAction::kHardenTokenLabel: {
      HANDLE raw = nullptr;
      if (!OpenProcessToken(GetCurrentProcess(), READ_CONTROL | WRITE_OWNER, &raw)) {
        PLOG(ERROR) << "OpenProcessToken";
        return false;
      }
      base::win::ScopedHandle token(raw);
      return HardenTokenLabel(token.get()) == ERROR_SUCCESS;
    }
    case MitigationAction::kSetPolicy: {
      DWORD value = step.value;
      if (!Platform().set_process_mitigation_policy(
              static_cast<PROCESS_MITIGATION_POLICY>(step.policy), &value, sizeof(value))) {
        MitigationPolicyFailed(step.policy);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

int WindowsVersionValue() { return Platform().windows_version(); }

CreationMitigations ConvertForCreation(MitigationSet flags) {
  const int version = WindowsVersionValue();
  const SupportedMask mask = PlatformSupportedMask(version);
  return ComputeCreationMitigations(flags, version, mask.words[0], mask.words[1]);
}

int CreationAttributeCount(const CreationMitigations& mitigations) {
  return ((mitigations.word1 || mitigations.word2) ? 1 : 0) +
         (mitigations.component_filter ? 1 : 0);
}

int WriteCreationMitigationAttributes(LPPROC_THREAD_ATTRIBUTE_LIST list,
                                      const CreationMitigations* mitigations) {
  static_assert(offsetof(CreationMitigations, word2) == offsetof(CreationMitigations, word1) + 8,
                "the two policy words are passed as one 16-byte value");
  int written = 0;
  if (mitigations->word1 || mitigations->word2) {
    if (!Platform().update_proc_thread_attribute(
            list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
            const_cast<uint64_t*>(&mitigations->word1), mitigations->size, nullptr, nullptr)) {
      PLOG(ERROR) << "UpdateProcThreadAttribute(mitigation policy)";
      return -1;
    }
    ++written;
  }
  if (mitigations->component_filter) {
    constexpr DWORD_PTR kComponentFilter = 0x2001A;  // PROC_THREAD_ATTRIBUTE_COMPONENT_FILTER
    if (!Platform().update_proc_thread_attribute(
            list, 0, kComponentFilter, const_cast<uint32_t*>(&mitigations->component_filter),
            sizeof(mitigations->component_filter), nullptr, nullptr) &&
        GetLastError() != ERROR_NOT_SUPPORTED) {
      PLOG(ERROR) << "UpdateProcThreadAttribute(component filter)";
      return -1;
    }
    ++written;
  }
  return written;
}

bool ApplyToCurrentProcess(MitigationSet already_applied, MitigationSet additional) {
  for (const MitigationStep& step :
       PlanPostStartMitigations(already_applied, additional, WindowsVersionValue())) {
    if (!RunStep(step)) return false;
    g_applied.fetch_or(step.applied_bits);
  }
  return true;
}

bool ApplyToCurrentThread(MitigationSet flags) {
  if (flags & ~kMitigationDynamicCodeOptOutThisThread) return false;
  if (!flags || WindowsVersionValue() <= 8) return true;
  DWORD value = 1;  // THREAD_DYNAMIC_CODE_ALLOW
  // Some systems fail this call without setting an error; the log must not show an
  // older one.
  SetLastError(ERROR_SUCCESS);
  if (!Platform().set_thread_information(GetCurrentThread(), ThreadDynamicCodePolicy, &value,
                                         sizeof(value))) {
    PLOG(ERROR) << "SetThreadInformation(ThreadDynamicCodePolicy)";
    return false;
  }
  return true;
}

MitigationSet AppliedMitigations() { return g_applied.load(); }

void RecordStartingMitigations(MitigationSet flags) { g_applied.store(flags); }

void ResetMitigationStateForTesting() {
  g_applied.store(0);
  absl::MutexLock lock(&g_mask_lock);
  g_mask = SupportedMask();
}

}  // namespace sandbox
