// The broker's per-spawn policy.
#include "sandbox/win/src/policy/sandbox_policy_base_win.h"

#include <utility>

#include "base/logging.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security/job_win.h"

namespace sandbox {

using base::win::ScopedHandle;

// Collects the settings of one spawn and later turns them into tokens, a job and an attached
// target. FreezeConfig, MakeTokens and MakeJob read their settings through config(), so a shared
// config bound beforehand decides what they use. Handles passed in are kept as raw values and not
// closed here, while the job and the target are owned. An unsuitable standard handle gives an
// error result, but misuse of ShareHandle, AttachDelegateData or AttachTarget is fatal.
SandboxPolicyBase::SandboxPolicyBase(std::string_view tag) : tag_(tag) {}

SandboxPolicyBase::~SandboxPolicyBase() {
  // The target may still run inside the job: end it before the job goes.
  target_.reset();
  job_.Close();
  handles_to_share_.clear();
  delegate_data_.clear();
  private_config_.reset();
}

PolicyConfigBase* SandboxPolicyBase::config() {
  // Checked first, so a shared config bound late hides a private one that was already made and
  // changed; the private settings are not merged into it.
  if (shared_config_) return shared_config_;
  if (!private_config_) private_config_ = std::make_unique<PolicyConfigBase>();
  return private_config_.get();
}

int SandboxPolicyBase::CheckStandardHandle(void* handle, const char* which) const {
  if (ScopedHandle::IsHandleValueEmpty(handle)) {
    LOG(ERROR) << which << ": not a valid handle";
    return kSandboxBadParameters;
  }
  const DWORD type = GetFileType(handle);
  // Console handles report FILE_TYPE_CHAR and events FILE_TYPE_UNKNOWN, so both are refused here.
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
    PLOG(ERROR) << which << ": GetFileType gives " << type << ", not a file or a pipe";
    return kSandboxBadParameters;
  }
  return kSandboxOk;
}

int SandboxPolicyBase::RedirectStdout(void* handle) {
  const int result = CheckStandardHandle(handle, "RedirectStdout");
  // Stored on success alone, so a refused handle leaves an earlier good one in place.
  if (result == kSandboxOk) stdout_handle_ = handle;
  return result;
}

int SandboxPolicyBase::RedirectStderr(void* handle) {
  const int result = CheckStandardHandle(handle, "RedirectStderr");
  if (result == kSandboxOk) stderr_handle_ = handle;
  return result;
}

void SandboxPolicyBase::ShareHandle(void* handle) {
  CHECK(!ScopedHandle::IsHandleValueEmpty(handle)) << "ShareHandle: invalid handle";
  // This changes the caller's own handle, not a duplicate: it stays inheritable after the call.
  const BOOL inheritable = SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  // Logged before the CHECK ends the process, so that the Windows error code is on record.
  if (!inheritable) PLOG(ERROR) << "SetHandleInformation (HANDLE_FLAG_INHERIT)";
  CHECK(inheritable) << "ShareHandle: the handle cannot be made inheritable";
  handles_to_share_.push_back(handle);
}

void SandboxPolicyBase::AttachDelegateData(const uint8_t* data, size_t size) {
  CHECK(data && size > 0) << "AttachDelegateData: empty data";
  // An empty vector stands for "nothing attached", which works because empty input was refused
  // above.
  CHECK(delegate_data_.empty()) << "AttachDelegateData: data attached already";
  delegate_data_.assign(data, data + size);
}

int SandboxPolicyBase::FreezeConfig() {
  PolicyConfigBase* frozen = config();
  // A config shared by several policies may have been frozen through another one, which counts as
  // success.
  if (frozen->IsFrozen()) return kSandboxOk;
  return frozen->Freeze() ? kSandboxOk : kSandboxRulesCompileFailed;
}

TargetTokens SandboxPolicyBase::MakeTokens() {
  const PolicyConfigBase& settings_of = *config();
  TargetTokenSettings settings;
  settings.lockdown_level = settings_of.LockdownTokenLevel();
  settings.initial_level = settings_of.InitialTokenLevel();
  settings.integrity = settings_of.Integrity();
  settings.random_restricting_sid = settings_of.random_restricting_sid();
  settings.lockdown_default_dacl = settings_of.lockdown_default_dacl();
  settings.dacl_condition = settings_of.token_dacl_condition();
  settings.app_container = settings_of.GetAppContainer();
  return BuildTargetTokens(settings);
}

int SandboxPolicyBase::MakeJob() {
  // A second call must not replace the job, as a target may be running in it already.
  if (job_.is_valid()) {
    LOG(ERROR) << "MakeJob: the policy has a job already";
    return kSandboxBadParameters;
  }
  const PolicyConfigBase& settings = *config();
  const DWORD error = CreateJob(&job_, settings.CurrentJobLevel(), settings.ui_exceptions(),
                                settings.job_memory_limit());
  if (error != ERROR_SUCCESS) {
    LOG_CODE(ERROR, error) << "CreateJob";
    // Logging may change the thread's last error, so it is set again for the caller just before
    // returning.
    SetLastError(error);
    return kSandboxJobCreateFailed;
  }
  return kSandboxOk;
}

void SandboxPolicyBase::AttachTarget(std::unique_ptr<PolicyTarget> target) {
  CHECK(target) << "AttachTarget without a target";
  CHECK(!target_) << "AttachTarget: the policy has a target already";
  target_ = std::move(target);
}

}  // namespace sandbox
