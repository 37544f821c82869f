// StartupInfoBuilder: the STARTUPINFOEXW of a new target, with the process/thread
// attribute list that carries its creation mitigations, child-process restriction,
// inherited handles, job, and app-container capabilities. Filled from plain values
// (what the policy and its config decided), in a fixed order, so that a test can see
// every attribute written at the platform seam.
//
//   StartupInfoInputs inputs;
//   inputs.mitigations = config->Mitigations();
//   inputs.job = policy->job();
//   StartupInfoBuilder builder;
//   if (!builder.Build(inputs)) ...fail the spawn with 17...
//   CreateProcessAsUserW(..., builder.inherit_handles(), builder.creation_flags(),
//                        builder.environment(), nullptr, builder.startup_info(), ...);
//
// The attribute list points into the builder: it must stay where it is (it cannot be
// moved or copied) until the process has been created.
#ifndef SANDBOX_WIN_SRC_BROKER_STARTUP_INFO_BUILDER_WIN_H_
#define SANDBOX_WIN_SRC_BROKER_STARTUP_INFO_BUILDER_WIN_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/win/windows_include.h"
#include "sandbox/win/src/mitigations/process_mitigations.h"
#include "sandbox/win/src/security/app_container_win.h"

namespace sandbox {

// Attribute numbers written here (PROC_THREAD_ATTRIBUTE_*).
inline constexpr DWORD_PTR kAttributeHandleList = 0x20002;
inline constexpr DWORD_PTR kAttributeMitigationPolicy = 0x20007;
inline constexpr DWORD_PTR kAttributeSecurityCapabilities = 0x20009;
inline constexpr DWORD_PTR kAttributeJobList = 0x2000D;
inline constexpr DWORD_PTR kAttributeChildProcessPolicy = 0x2000E;
inline constexpr DWORD_PTR kAttributeAllApplicationPackagesPolicy = 0x2000F;
inline constexpr DWORD_PTR kAttributeComponentFilter = 0x2001A;

// Creation flags of a target: CREATE_SUSPENDED | DETACHED_PROCESS |
// CREATE_UNICODE_ENVIRONMENT, plus EXTENDED_STARTUPINFO_PRESENT with an attribute list.
inline constexpr DWORD kTargetCreationFlags = 0x40C;
inline constexpr DWORD kTargetCreationFlagsExtended = 0x8040C;

struct StartupInfoInputs {
  // Full "station\desktop" name for an alternate desktop; empty keeps the caller's.
  std::wstring desktop_name;
  MitigationSet mitigations = 0;  // pre-start flags of the config
  bool filter_environment = false;
  int job_level = 0;  // JobPreset of the config
  HANDLE stdout_handle = nullptr;
  HANDLE stderr_handle = nullptr;
  std::vector<HANDLE> shared_handles;     // the policy's handles to share
  std::vector<HANDLE> extra_dll_handles;  // the config's PermitDllFile handles
  const AppContainer* app_container = nullptr;  // not owned; may be null
  bool csrss_connected = true;
  int lockdown_level = 0;  // TokenPreset of the primary token
  HANDLE job = nullptr;    // the policy's job
};

class StartupInfoBuilder {
 public:
  StartupInfoBuilder();
  ~StartupInfoBuilder();
  StartupInfoBuilder(const StartupInfoBuilder&) = delete;
  StartupInfoBuilder& operator=(const StartupInfoBuilder&) = delete;

  // Fills everything from `inputs` and writes the attribute list. False (logged, the
  // last error of the failing call kept) when the list could not be built. Call once.
  [[nodiscard]] bool Build(const StartupInfoInputs& inputs);

  // Valid after a successful Build, while the builder lives.
  STARTUPINFOW* startup_info() { return &info_.StartupInfo; }
  const STARTUPINFOEXW& startup_info_ex() const { return info_; }
  // TRUE when the handle list was written (only the listed handles are inherited).
  BOOL inherit_handles() const { return inherit_handles_; }
  DWORD creation_flags() const {
    return attribute_count_ > 0 ? kTargetCreationFlagsExtended : kTargetCreationFlags;
  }
  // The filtered environment block, or null for the browser's own.
  void* environment() {
    return environment_ ? static_cast<void*>(environment_->data()) : nullptr;
  }
  int attribute_count() const { return attribute_count_; }
  const std::vector<HANDLE>& inherited_handles() const { return inherited_; }
  const std::vector<HANDLE>& job_handles() const { return jobs_; }
  bool restrict_child_processes() const { return restrict_child_processes_; }

 private:
  void AddInheritable(HANDLE handle);
  [[nodiscard]] bool WriteAttributes();

  STARTUPINFOEXW info_ = {};
  std::wstring desktop_name_;
  CreationMitigations mitigations_;
  std::optional<std::wstring> environment_;
  DWORD restrict_child_value_ = 1;  // PROCESS_CREATION_CHILD_PROCESS_RESTRICTED
  bool restrict_child_processes_ = false;
  DWORD all_packages_value_ = 1;  // PROCESS_CREATION_ALL_APPLICATION_PACKAGES_OPT_OUT
  bool drop_all_application_packages_ = false;
  HANDLE stdout_ = nullptr;
  HANDLE stderr_ = nullptr;
  std::vector<HANDLE> inherited_;
  std::vector<HANDLE> jobs_;
  std::optional<SecurityCapabilitiesRecord> capabilities_;
  BOOL inherit_handles_ = FALSE;
  int attribute_count_ = 0;
  struct ListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const;
  };
  std::unique_ptr<uint8_t[]> list_storage_;
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, ListDeleter> list_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_STARTUP_INFO_BUILDER_WIN_H_
