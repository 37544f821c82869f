// FakePolicyTarget: a PolicyTarget for tests of the policy objects, standing in for
// the broker's target process and router. It reports what it was given and, when it
// is destroyed, whether the policy's job was still open at that moment (the policy
// must destroy its target before it closes the job).
//
//   bool job_open = false;
//   policy.AttachTarget(std::make_unique<FakePolicyTarget>(1234, tags, job, &job_open));
#ifndef SANDBOX_WIN_SRC_TEST_FAKE_POLICY_TARGET_H_
#define SANDBOX_WIN_SRC_TEST_FAKE_POLICY_TARGET_H_

#include <stdint.h>

#include <utility>
#include <vector>

#include "base/win/windows_include.h"
#include "sandbox/win/src/policy/policy_target.h"

namespace sandbox::test {

class FakePolicyTarget final : public PolicyTarget {
 public:
  // `job` may be null; `job_open_at_destruction` (may be null) receives whether `job`
  // was still an open handle when this object was destroyed.
  FakePolicyTarget(uint32_t process_id, std::vector<int> tags, HANDLE job = nullptr,
                   bool* job_open_at_destruction = nullptr)
      : process_id_(process_id),
        tags_(std::move(tags)),
        job_(job),
        job_open_at_destruction_(job_open_at_destruction) {}
  ~FakePolicyTarget() override {
    if (!job_open_at_destruction_) return;
    DWORD flags = 0;
    *job_open_at_destruction_ = job_ && GetHandleInformation(job_, &flags);
  }

  uint32_t process_id() const override { return process_id_; }
  std::vector<int> ServedIpcTags() const override { return tags_; }

 private:
  uint32_t process_id_;
  std::vector<int> tags_;
  HANDLE job_;
  bool* job_open_at_destruction_;
};

}  // namespace sandbox::test

#endif  // SANDBOX_WIN_SRC_TEST_FAKE_POLICY_TARGET_H_
