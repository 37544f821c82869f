// TestTarget: starts snapshot_test_target.exe (which lies beside the test
// executable), waits until it has written its report, and keeps it running for the
// test; it is killed when the object goes away.
//
//   auto target = TestTarget::Start({L"--gather=1", L"--cap=1000"});
//   ASSERT_TRUE(target);
//   ScopedProcessSuspend suspend(target->process());
//   uint64_t spinner = target->report().Get("spinner_id");
#ifndef FAULTBAY_SNAPSHOT_WIN_TEST_TEST_TARGET_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_TEST_TEST_TARGET_WIN_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "faultbay/util/test/key_value_report_win.h"
#include "test/child_process.h"

namespace faultbay::test {

class TestTarget {
 public:
  // Null (with a test failure) when the target cannot be started or does not report
  // within 30 s.
  [[nodiscard]] static std::unique_ptr<TestTarget> Start(
      const std::vector<std::wstring>& args = {});

  ~TestTarget();

  HANDLE process() const { return child_->process(); }
  uint32_t pid() const { return child_->pid(); }
  const KeyValueReport& report() const { return report_; }
  // The full path of a file beside the test executable.
  static std::wstring BesideTest(const wchar_t* name);

 private:
  TestTarget() = default;

  kestrel_test::ScopedTempDir dir_;
  std::optional<kestrel_test::ChildProcess> child_;
  KeyValueReport report_;
};

}  // namespace faultbay::test

#endif  // FAULTBAY_SNAPSHOT_WIN_TEST_TEST_TARGET_WIN_H_
