// SandboxPolicyBase: the broker's SandboxPolicy, what is particular to one spawn: the
// tag, the standard output and error handles, the handles to pass, the delegate data,
// then the job and the target it was applied to. Everything that decides how
// restricted the child is lives in its PolicyConfigBase: the shared one of its tag
// (bound by the broker) or a private one made on first access.
//
//   SandboxPolicyBase policy("renderer");
//   policy.BindSharedConfig(broker_config_for_tag);    // not owned
//   if (policy.RedirectStdout(pipe) != 0) ...           // 2: not a file or pipe
//   policy.ShareHandle(section);                        // fatal on misuse
//   if (policy.FreezeConfig() != 0) ...                 // 69
//   TargetTokens tokens = policy.MakeTokens();          // tokens.result
//   if (int result = policy.MakeJob(); result != 0) ... // 2 or 47
//   policy.AttachTarget(std::move(target));             // after the process exists
//
// Handles given to RedirectStdout/RedirectStderr/ShareHandle stay the caller's.
// Not thread-safe: used by one sequence at a time (the caller's, then the broker's
// events thread once a tracker owns it).
#ifndef SANDBOX_WIN_SRC_POLICY_SANDBOX_POLICY_BASE_WIN_H_
#define SANDBOX_WIN_SRC_POLICY_SANDBOX_POLICY_BASE_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/policy/policy_config_base_win.h"
#include "sandbox/win/src/policy/policy_target.h"
#include "sandbox/win/src/sandbox_api.h"
#include "sandbox/win/src/security/target_tokens_win.h"

namespace sandbox {

class SandboxPolicyBase final : public SandboxPolicy {
 public:
  explicit SandboxPolicyBase(std::string_view tag);
  // Destroys the target first (which ends a process that still runs), then closes the
  // job, then frees the handle list, the delegate data and the private config.
  ~SandboxPolicyBase() override;
  SandboxPolicyBase(const SandboxPolicyBase&) = delete;
  SandboxPolicyBase& operator=(const SandboxPolicyBase&) = delete;

  // SandboxPolicy, in its slot order.
  // The bound shared config if any, else the private one (made with defaults on the
  // first call).
  PolicyConfig* Config() override { return config(); }
  // 0 when `handle` is valid and GetFileType says disk file (1) or pipe (3); else 2,
  // logged, and nothing stored.
  int RedirectStdout(void* handle) override;
  int RedirectStderr(void* handle) override;
  // Makes `handle` inheritable and keeps it for the child. Fatal for an invalid handle
  // or when SetHandleInformation fails.
  void ShareHandle(void* handle) override;
  // Copies the bytes. Fatal for empty data or a second call.
  void AttachDelegateData(const uint8_t* data, size_t size) override;

  // The broker binds the shared config of a non-empty tag (not owned; outlives the
  // policy). It takes precedence over a private config.
  void BindSharedConfig(PolicyConfigBase* config) { shared_config_ = config; }
  PolicyConfigBase* config();
  const std::string& tag() const { return tag_; }

  // Spawn-time operations the broker calls.
  // Freezes the config unless it is frozen already: 0, or kSandboxRulesCompileFailed.
  [[nodiscard]] int FreezeConfig();
  // The lockdown and initial tokens from the config's token settings (and its app
  // container); the result is 0, 49, 51, 52, 53 or 61.
  [[nodiscard]] TargetTokens MakeTokens();
  // The job of the config's level, UI exceptions and memory limit: 0; 2 when the policy
  // has a job already; 47 (with the Windows error as last error) when it cannot be
  // made.
  [[nodiscard]] int MakeJob();

  // The target the broker made of this policy. Attached once: fatal when one is
  // attached already (the broker checks HasTarget and answers kSandboxUnexpectedCall).
  void AttachTarget(std::unique_ptr<PolicyTarget> target);
  bool HasTarget() const { return target_ != nullptr; }
  PolicyTarget* target() { return target_.get(); }
  const PolicyTarget* target() const { return target_.get(); }

  // Null when not made (or not given).
  HANDLE job() const { return job_.get(); }
  HANDLE stdout_handle() const { return stdout_handle_; }
  HANDLE stderr_handle() const { return stderr_handle_; }
  const std::vector<HANDLE>& handles_to_share() const { return handles_to_share_; }
  // Empty when none was attached.
  const std::vector<uint8_t>& delegate_data() const { return delegate_data_; }
  bool has_delegate_data() const { return !delegate_data_.empty(); }

 private:
  [[nodiscard]] int CheckStandardHandle(void* handle, const char* which) const;

  std::string tag_;
  std::unique_ptr<PolicyConfigBase> private_config_;
  PolicyConfigBase* shared_config_ = nullptr;
  HANDLE stdout_handle_ = nullptr;
  HANDLE stderr_handle_ = nullptr;
  std::vector<uint8_t> delegate_data_;
  std::vector<HANDLE> handles_to_share_;
  base::win::ScopedHandle job_;
  std::unique_ptr<PolicyTarget> target_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_SANDBOX_POLICY_BASE_WIN_H_
