// A crash handler's crash caught by the fallback handler, for tests (see
// fallback_crash_run_win.h).
#include "quasar/app/test/fallback_crash_run_win.h"

#include <memory>

#include "base/win/windows_include.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/settings.h"

namespace quasar::test {

// A database that cannot be opened or listed gives 0, the same as one with no pending reports, so
// 0 alone does not prove that the database exists.
size_t CountPendingReports(const std::wstring& database) {
  std::unique_ptr<faultbay::CrashReportDatabase> db =
      faultbay::CrashReportDatabase::Create(database, /*may_create=*/false);
  std::vector<faultbay::ReportRecord> reports;
  if (!db || db->ListPendingReports(&reports) != faultbay::DatabaseStatus::kOk) return 0;
  return reports.size();
}

FallbackCrashRun CrashHandlerInInstall(TestInstall& install, const std::vector<std::wstring>& env,
                                       const std::wstring& crash_switch) {
  FallbackCrashRun run;
  run.database = install.root() + L"\\db";
  {
    std::unique_ptr<faultbay::CrashReportDatabase> db =
        faultbay::CrashReportDatabase::Create(run.database, /*may_create=*/true);
    if (!db) return run;
    faultbay::UUID client_id;
    if (db->GetSettingsObject()->ClientId(&client_id)) run.client_id = client_id;
  }
  static int counter = 0;
  const std::wstring pipe = L"\\\\.\\pipe\\fallback_crash_" + std::to_wstring(GetCurrentProcessId()) +
                            L"_" + std::to_wstring(++counter);
  RunOptions options;
  options.env = env;
  std::optional<kestrel_test::ChildProcess> handler = install.Start(
      L"--type=faultbay-handler --pipe-name=" + pipe + L" \"--database=" + run.database +
          L"\" " + crash_switch,
      options);
  if (!handler) return run;
  run.handler_thread_id = handler->tid();
  run.handler_exit_code = handler->WaitForExit(120000);

  std::unique_ptr<faultbay::CrashReportDatabase> db =
      faultbay::CrashReportDatabase::Create(run.database, /*may_create=*/false);
  std::vector<faultbay::ReportRecord> reports;
  if (!db || db->ListPendingReports(&reports) != faultbay::DatabaseStatus::kOk) return run;
  run.pending_reports = reports.size();
  if (reports.empty()) return run;
  run.dump_path = reports[0].file_path;
  run.report_id = reports[0].uuid;
  run.dump = kestrel_test::ReadFileBytes(run.dump_path);
  return run;
}

}  // namespace quasar::test
