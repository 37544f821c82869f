// Multi-process tests: the test executable re-runs itself as the child.
//
//   KESTREL_CHILD_MAIN(CrashingClient) {       // runs in the child
//     ...                                       // args: the extra arguments
//     return 0;                                 // the child's exit code
//   }
//
//   TEST(Server, Crash) {
//     auto child = kestrel_test::SpawnChild("CrashingClient", {L"--pipe=" + name});
//     ASSERT_TRUE(child);
//     EXPECT_EQ(child->WaitForExit(10000), 0xC0000005u);
//   }
//
// The child is started from the same executable with the switch
// --kestrel-test-child=NAME before the extra arguments; the shared test main sees it
// and runs the registered function instead of googletest.
#ifndef TEST_CHILD_PROCESS_H_
#define TEST_CHILD_PROCESS_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "test/scoped_temp_dir.h"

namespace kestrel_test {

using ChildMain = int (*)(const std::vector<std::wstring>& args);

struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain main);
};

#define KESTREL_CHILD_MAIN(name)                                                 \
  static int name##_ChildMain(const std::vector<std::wstring>& args);          \
  static ::kestrel_test::ChildRegistrar name##_child_registrar(#name,            \
                                                               &name##_ChildMain); \
  static int name##_ChildMain([[maybe_unused]] const std::vector<std::wstring>& args)

// Runs the registered child named by --kestrel-test-child, if any. Returns true and
// sets *exit_code when this process is such a child. Called by the shared test main.
[[nodiscard]] bool MaybeRunChild(int* exit_code);

struct SpawnOptions {
  // Handles the child inherits (passed with PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
  std::vector<HANDLE> inherit;
  bool suspended = false;
  // Extra environment entries "NAME=value" added to this process's environment.
  std::vector<std::wstring> extra_env;
  // Another executable to start instead of this one (no child switch is added).
  std::wstring program;
};

class ChildProcess {
 public:
  ChildProcess(base::win::ScopedHandle process, base::win::ScopedHandle thread,
               uint32_t pid, uint32_t tid);
  ChildProcess(ChildProcess&&) = default;
  ChildProcess& operator=(ChildProcess&&) = default;
  // Kills the child if it still runs.
  ~ChildProcess();

  // The exit code, or nullopt when the child did not end within `timeout_ms`.
  [[nodiscard]] std::optional<uint32_t> WaitForExit(uint32_t timeout_ms);
  void Terminate(uint32_t code);
  HANDLE process() const { return process_.get(); }
  HANDLE thread() const { return thread_.get(); }
  uint32_t pid() const { return pid_; }
  uint32_t tid() const { return tid_; }

 private:
  base::win::ScopedHandle process_;
  base::win::ScopedHandle thread_;
  uint32_t pid_ = 0;
  uint32_t tid_ = 0;
};

// Starts the registered child `name` (see KESTREL_CHILD_MAIN) with `args`.
[[nodiscard]] std::optional<ChildProcess> SpawnChild(const std::string& name,
                                                     const std::vector<std::wstring>& args,
                                                     const SpawnOptions& options = {});
// Starts `command_line` as it is (program quoted by the caller).
[[nodiscard]] std::optional<ChildProcess> SpawnCommandLine(const std::wstring& command_line,
                                                           const SpawnOptions& options = {});

// This test executable's full path and its directory (with a trailing backslash).
std::wstring SelfPath();
std::wstring SelfDir();

}  // namespace kestrel_test

#endif  // TEST_CHILD_PROCESS_H_
