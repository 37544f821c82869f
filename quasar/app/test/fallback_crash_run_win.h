// Test support: a real crash of a real crash handler in a test install, caught by the
// fallback handler. The handler (kestrel.exe --type=faultbay-handler
// --test-crash-after-start, serving a pipe of its own) faults on its main thread right
// after it has started; the test then reads the one report of its database.
//
//   quasar::test::TestInstall install;
//   ASSERT_TRUE(install.Create(quasar::test::ModuleLayout::kVersioned));
//   quasar::test::FallbackCrashRun run = quasar::test::CrashHandlerInInstall(install, {});
//   EXPECT_EQ(run.handler_exit_code, std::optional<uint32_t>(0xFFFF8001u));
#ifndef QUASAR_APP_TEST_FALLBACK_CRASH_RUN_WIN_H_
#define QUASAR_APP_TEST_FALLBACK_CRASH_RUN_WIN_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "faultbay/client/uuid.h"
#include "quasar/app/test/test_install_win.h"
#include "test/child_process.h"

namespace quasar::test {

struct FallbackCrashRun {
  std::wstring database;                    // inside the install's directory
  std::optional<uint32_t> handler_exit_code;  // nullopt: it did not end in time
  uint32_t handler_thread_id = 0;           // its main thread, the one that faults
  size_t pending_reports = 0;
  std::wstring dump_path;                   // of the first pending report
  faultbay::UUID report_id;
  std::optional<std::string> dump;          // its bytes
  std::optional<faultbay::UUID> client_id;  // the database's
};

// Creates the database (so that the settings file and client id exist), starts the
// handler with `env` added to the install's environment and waits up to 120 s.
// `crash_switch` is the test switch that makes it fault.
FallbackCrashRun CrashHandlerInInstall(TestInstall& install, const std::vector<std::wstring>& env,
                                       const std::wstring& crash_switch =
                                           L"--test-crash-after-start");

// The pending reports of `database`.
size_t CountPendingReports(const std::wstring& database);

}  // namespace quasar::test

#endif  // QUASAR_APP_TEST_FALLBACK_CRASH_RUN_WIN_H_
