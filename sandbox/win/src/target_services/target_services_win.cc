// The target side of the sandbox.
#include "sandbox/win/src/target_services/target_services_win.h"

#include <atomic>

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/mitigations/process_mitigations.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/target/target_shared_memory_win.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

std::atomic<const LowerRightsCalls*> g_calls_for_testing{nullptr};

const LowerRightsCalls& Calls() {
  const LowerRightsCalls* replaced = g_calls_for_testing.load(std::memory_order_acquire);
  return replaced ? *replaced : RealLowerRightsCalls();
}

// Ends this process with `code`; nothing after a failed step may run.
[[noreturn]] void EndTarget(UINT code) {
  LOG(ERROR) << "lowering the target's rights failed: ending it with " << code;
  TerminateProcess(GetCurrentProcess(), code);
  // TerminateProcess of the own process does not return; should it, crash rather
  // than run on with the initial token.
  LOG(FATAL) << "TerminateProcess of the target returned";
  __builtin_unreachable();
}

// The buffer size GetUserDefaultLocaleName is given (LOCALE_NAME_MAX_LENGTH).
constexpr int kLocaleNameCharacters = 85;

void SetDelayedIntegrity(const LowerRightsCalls& calls) {
  const uint32_t level = g_delayed_integrity_level;
  if (level == kIntegrityNone) return;
  const std::optional<uint32_t> rid =
      level < kIntegrityNone ? IntegrityRidForLabel(static_cast<int>(level)) : std::nullopt;
  if (!rid) {
    LOG(ERROR) << "delayed integrity level " << level << " is no level";
    EndTarget(kTargetIntegrityExitCode);
  }
  HANDLE raw = nullptr;
  if (!calls.open_process_token(GetCurrentProcess(), TOKEN_ADJUST_DEFAULT, &raw)) {
    PLOG(ERROR) << "OpenProcessToken(TOKEN_ADJUST_DEFAULT)";
    EndTarget(kTargetIntegrityExitCode);
  }
  base::win::ScopedHandle token(raw);
  if (!calls.label_token(token.get(), *rid)) EndTarget(kTargetIntegrityExitCode);
}

// Keys opened under the initial token stay cached in the predefined handles; opening
// and closing each root under the lowered token drops what was cached.
void ReleaseCachedRootKeys(const LowerRightsCalls& calls) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_USERS}) {
    HKEY key = nullptr;
    if (calls.reg_open_key(root, nullptr, 0, MAXIMUM_ALLOWED, &key) != ERROR_SUCCESS) continue;
    // Closed by hand: its result decides whether the target may go on.
    const LSTATUS closed = calls.reg_close_key(key);
    if (closed != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(closed));
      PLOG(ERROR) << "RegCloseKey of a root key";
      EndTarget(kTargetRegistryCloseExitCode);
    }
  }
}

}  // namespace

TargetServicesBase* TargetServicesBase::GetInstance() {
  static constinit TargetServicesBase instance;
  return &instance;
}

int TargetServicesBase::Initialize() {
  RaiseTargetState(1);
  return 0;
}

bool TargetServicesBase::DelegateData(const uint8_t** data, size_t* size) {
  *data = nullptr;
  *size = 0;
  if (TargetStateValue() <= 0) return false;
  size_t length = 0;
  const uint8_t* bytes = TargetDelegateData(&length);
  if (bytes == nullptr || length == 0) return false;
  *data = bytes;
  *size = length;
  return true;
}

void TargetServicesBase::LowerRights() {
  const LowerRightsCalls& calls = Calls();
  // The delayed integrity level, while the initial token can still open the
  // process's own token.
  SetDelayedIntegrity(calls);
  // From here on the interceptors let the impersonation token go.
  RaiseTargetState(2);
  // Drop the initial token.
  if (!calls.revert_to_self()) {
    PLOG(ERROR) << "RevertToSelf";
    EndTarget(kTargetRevertExitCode);
  }
  // Nothing opened under the initial token may stay cached.
  ReleaseCachedRootKeys(calls);
  const LSTATUS cache = calls.reg_disable_predefined_cache();
  if (cache != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(cache));
    PLOG(ERROR) << "RegDisablePredefinedCache";
    EndTarget(kTargetRegistryCacheExitCode);
  }
  // Locale data is read once and kept; reading it now, while its files are still
  // reachable, keeps later lookups from failing under the lowered token.
  GetUserDefaultLangID();
  GetUserDefaultLCID();
  wchar_t locale[kLocaleNameCharacters] = {};
  if (calls.get_user_default_locale_name(locale, kLocaleNameCharacters) == 0) {
    PLOG(ERROR) << "GetUserDefaultLocaleName";
    EndTarget(kTargetLocaleExitCode);
  }
  // The handles the policy names.
  const HandleCloseFlags close_flags = g_handle_close_flags;
  if (close_flags.enabled && !calls.close_handles(close_flags)) {
    EndTarget(kTargetHandleCloserExitCode);
  }
  // The mitigations that had to wait until the target was set up.
  const MitigationSet delayed = g_delayed_mitigations;
  if (delayed != 0) {
    if ((delayed & ~kPostStartMitigationsMask) != 0) {
      LOG(ERROR) << "delayed mitigations 0x" << std::hex << delayed
                 << " reach outside the post-start mask";
      EndTarget(kTargetMitigationsExitCode);
    }
    if (!calls.apply_mitigations(g_starting_mitigations, delayed)) {
      LOG(ERROR) << "delayed mitigations 0x" << std::hex << delayed << " could not be applied";
      EndTarget(kTargetMitigationsExitCode);
    }
  }
  RaiseTargetState(3);
}

int TargetServicesBase::State() const { return TargetStateValue(); }

void TargetServicesBase::SetLowerRightsCallsForTesting(const LowerRightsCalls* calls) {
  g_calls_for_testing.store(calls, std::memory_order_release);
}

}  // namespace sandbox
