// TestTarget: runs snapshot_test_target.exe for a test.
#include "faultbay/snapshot/win/test/test_target_win.h"

#include <stdio.h>

#include "base/command_line.h"
#include "gtest/gtest.h"

namespace faultbay::test {

// Start creates an inheritable event, puts its handle value in hexadecimal and the report path on
// the child's command line, and waits for the event or the child's end. After the event it loads
// the report into report_. Each failure it detects records a test failure and returns null, and
// destroying the unfinished target ends a child already started.
std::wstring TestTarget::BesideTest(const wchar_t* name) {
  return kestrel_test::SelfDir() + name;
}

std::unique_ptr<TestTarget> TestTarget::Start(const std::vector<std::wstring>& args) {
  std::unique_ptr<TestTarget> target(new TestTarget());
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  base::win::ScopedHandle ready(CreateEventW(&inherit, TRUE, FALSE, nullptr));
  if (!ready.is_valid()) {
    ADD_FAILURE() << "CreateEventW";
    return nullptr;
  }
  const std::wstring report_path = target->dir_.path() + L"\\report.txt";
  const std::wstring program = BesideTest(L"snapshot_test_target.exe");
  wchar_t handle_text[32];
  swprintf(handle_text, 32, L"%llx",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ready.get())));
  std::wstring command_line = L"\"" + program + L"\" --report=\"" + report_path +
                              L"\" --ready=" + handle_text +
                              L" --parent=" + std::to_wstring(GetCurrentProcessId());
  for (const std::wstring& arg : args) command_line += L" " + arg;
  kestrel_test::SpawnOptions options;
  options.inherit.push_back(ready.get());
  target->child_ = kestrel_test::SpawnCommandLine(command_line, options);
  if (!target->child_) {
    ADD_FAILURE() << "could not start the test target";
    return nullptr;
  }
  // If both handles are signaled, the wait returns the lower index, so the event must stay first.
  // A child that ends without setting it gives WAIT_OBJECT_0 + 1 and fails at once, not after 30
  // s.
  HANDLE waits[2] = {ready.get(), target->child_->process()};
  const DWORD result = WaitForMultipleObjects(2, waits, FALSE, 30000);
  if (result != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the test target did not report (wait result " << result << ")";
    return nullptr;
  }
  auto report = KeyValueReport::ReadFrom(report_path);
  if (!report) {
    ADD_FAILURE() << "no report from the test target";
    return nullptr;
  }
  target->report_ = *report;
  return target;
}

TestTarget::~TestTarget() {
  // child_ is empty when Start failed before the spawn.
  if (child_) child_->Terminate(0);
}

}  // namespace faultbay::test
