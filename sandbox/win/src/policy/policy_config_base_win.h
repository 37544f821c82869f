// PolicyConfigBase: the broker's PolicyConfig, everything that decides how restricted
// a target is (tokens, job, integrity, mitigations, desktop, rules, app container,
// handle closing). Shared by every policy of one tag, or private to one policy.
//
//   PolicyConfigBase config;
//   if (config.SetTokenLevels(kTokenRestrictedSameAccess, kTokenLockdown) != 0) ...
//   if (config.AddFileRule(1, L"c:\\fonts\\*") != 0) ...
//   if (!config.Freeze()) ...fail the spawn with kSandboxRulesCompileFailed (69)...
//   const uint8_t* rules = config.compiled_rules();   // null when there are none
//
// Setters return SandboxResult values (0, 2 bad parameters, 3 unsupported on this
// Windows version, and the app-container codes 44 and 48) and change nothing when they
// refuse. They do not look at the frozen flag; freezing discards the rule builder, so
// rule-adding operations on a frozen config are refused with 2 and leave the compiled
// rules as they are. Windows version checks use Platform().windows_version().
//
// Not thread-safe: configured on one sequence, then only read (the broker's events
// thread reads it for diagnostics after the spawn that froze it).
#ifndef SANDBOX_WIN_SRC_POLICY_POLICY_CONFIG_BASE_WIN_H_
#define SANDBOX_WIN_SRC_POLICY_POLICY_CONFIG_BASE_WIN_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/mitigations/process_mitigations.h"
#include "sandbox/win/src/policy_engine/compiled_rules.h"
#include "sandbox/win/src/policy_engine/rule_builder.h"
#include "sandbox/win/src/sandbox_api.h"
#include "sandbox/win/src/security/app_container_win.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {

// The IPC tag of the image-section request ("NtCreateSection").
inline constexpr uint32_t kSectionCreateTag = 14;
// The IPC tags of the GDI start-up requests FakeGdiStartup answers with fake success.
inline constexpr uint32_t kGdiDllInitializeTag = 10;
inline constexpr uint32_t kGetStockObjectTag = 11;
inline constexpr uint32_t kRegisterClassTag = 12;

class PolicyConfigBase final : public PolicyConfig {
 public:
  PolicyConfigBase();
  // Destroys the app container, closes the extra DLL handles, frees the rule builder
  // and the compiled rules.
  ~PolicyConfigBase() override;
  PolicyConfigBase(const PolicyConfigBase&) = delete;
  PolicyConfigBase& operator=(const PolicyConfigBase&) = delete;

  // PolicyConfig, in its slot order.
  bool IsFrozen() const override { return frozen_; }
  // 2 when initial < lockdown.
  int SetTokenLevels(int initial, int lockdown) override;
  int InitialTokenLevel() const override { return initial_level_; }
  int LockdownTokenLevel() const override { return lockdown_level_; }
  int ConfigureJob(int job_level, uint32_t ui_exceptions) override;
  int CurrentJobLevel() const override { return job_level_; }
  void LimitJobMemory(uint64_t bytes) override { memory_limit_ = bytes; }
  // 0 when the rules were added; 2 when the pattern is refused, the rules do not fit
  // or the config is frozen. The first call creates the rule builder and the
  // compiled-rules buffer.
  int AddFileRule(int semantics, const wchar_t* pattern) override;
  // Version values up to 7: 0, nothing done. Otherwise opens the file, makes an
  // inheritable image section of it (empty DACL), keeps the section handle among the
  // extra DLL handles and adds a tag-14 rule: exact NT name -> kReturnConst with the
  // section handle as constant. 2 when the file cannot be opened, the section cannot
  // be made, the rule does not fit or the config is frozen.
  int PermitDllFile(const wchar_t* path) override;
  // One unconditional kFakeSuccess rule for each of tags 10, 11 and 12; 2 when they
  // do not fit (then none is added) or the config is frozen.
  int FakeGdiStartup() override;
  void UnloadDllEarly(const wchar_t* module_name) override;
  // 2 when an app container is set.
  int SetIntegrity(int integrity_level) override;
  int Integrity() const override { return integrity_; }
  void SetDelayedIntegrity(int integrity_level) override { delayed_integrity_ = integrity_level; }
  // 3 on version values up to 12; 2 when an app container is set; 48 for a string
  // that is not a SID.
  int UseLowboxSid(const wchar_t* sid_string) override;
  // 2 for 0x100 or 0x200, or with an app container on version values below 13.
  int SetMitigations(uint64_t flags) override;
  uint64_t Mitigations() const override { return mitigations_; }
  // 2 for bits outside kPostStartMitigationsMask (0x1F7F7B).
  int SetDelayedMitigations(uint64_t flags) override;
  uint64_t DelayedMitigations() const override { return delayed_mitigations_; }
  void UseRandomRestrictingSid() override { random_restricting_sid_ = true; }
  void LockDownDefaultDacl() override { lockdown_default_dacl_ = true; }
  // 3 on version values up to 12; 2 when an app container is set or the integrity is
  // not 7; 44 when the profile cannot be made. The display name is "Quasar Sandbox".
  int UseAppContainerProfile(const wchar_t* package_name) override;
  AppContainer* GetAppContainer() const override { return app_container_.get(); }
  // kind 0..3; any other kind is fatal.
  void CloseKernelObjectKind(int kind) override;
  void DisconnectCsrss() override;
  void ChooseDesktop(int desktop_kind) override { desktop_ = desktop_kind; }
  void FilterEnvironment(bool filter) override { filter_environment_ = filter; }
  bool IsEnvironmentFiltered() const override { return filter_environment_; }
  void ClearAppShim() override { zero_app_shim_ = true; }
  void SetTokenDaclCondition(const wchar_t* condition) override;

  // Freezes the config for its first spawn: compiles the rules when any were added,
  // discards the rule builder and sets the frozen flag. True when frozen (also when it
  // was frozen already). False (logged) when the rules do not compile: the spawn fails
  // with kSandboxRulesCompileFailed; the rules are dropped, the config stays unfrozen
  // and every later Freeze fails too, so no target ever runs without its rules.
  [[nodiscard]] bool Freeze();

  // What the broker reads when it spawns and sets up a target.
  // The broker's compiled rules (entries hold addresses), or null when the config is
  // not frozen or has no rules.
  const uint8_t* compiled_rules() const;
  // The closer's flags as the 5-byte record copied into the child.
  const HandleCloseFlags& handle_close_flags() const { return handle_close_flags_; }
  const std::vector<std::wstring>& dlls_to_unload() const { return dlls_to_unload_; }
  // The section handles of PermitDllFile, inherited by every child.
  const std::vector<base::win::ScopedHandle>& extra_dll_handles() const {
    return extra_dll_handles_;
  }
  int desktop() const { return desktop_; }
  uint64_t job_memory_limit() const { return memory_limit_; }
  uint32_t ui_exceptions() const { return ui_exceptions_; }
  int delayed_integrity() const { return delayed_integrity_; }
  bool random_restricting_sid() const { return random_restricting_sid_; }
  bool lockdown_default_dacl() const { return lockdown_default_dacl_; }
  bool csrss_connected() const { return csrss_connected_; }
  bool zero_app_shim() const { return zero_app_shim_; }
  const std::optional<std::wstring>& token_dacl_condition() const {
    return token_dacl_condition_;
  }

 private:
  // The builder, created with the compiled-rules buffer on first use; null once the
  // config is frozen.
  RuleBuilder* EnsureRuleBuilder();

  bool frozen_ = false;
  int lockdown_level_ = 0;
  int initial_level_ = 0;
  int job_level_ = 0;
  int integrity_ = 7;
  int delayed_integrity_ = 7;
  MitigationSet mitigations_ = 0;
  MitigationSet delayed_mitigations_ = 0;
  bool random_restricting_sid_ = false;
  bool lockdown_default_dacl_ = false;
  bool csrss_connected_ = true;
  uint64_t memory_limit_ = 0;
  uint32_t ui_exceptions_ = 0;
  int desktop_ = 0;
  bool filter_environment_ = false;
  bool zero_app_shim_ = false;
  HandleCloseFlags handle_close_flags_;
  // Declared before the builder, which writes into it.
  std::unique_ptr<CompiledRulesBuffer> compiled_rules_;
  std::unique_ptr<RuleBuilder> rule_builder_;
  // Set when compiling failed: the config can no longer be frozen.
  bool rules_failed_ = false;
  std::vector<std::wstring> dlls_to_unload_;
  std::unique_ptr<AppContainer> app_container_;
  std::vector<base::win::ScopedHandle> extra_dll_handles_;
  std::optional<std::wstring> token_dacl_condition_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_POLICY_CONFIG_BASE_WIN_H_
