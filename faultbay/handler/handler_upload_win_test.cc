// A real crash handler process uploading to the local collection server: its options
// are read as the process received them, so "--url VALUE" (two elements) is the URL.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/settings.h"
#include "faultbay/handler/test/handler_test_client_win.h"
#include "faultbay/handler/test/handler_test_util_win.h"
#include "test/child_process.h"
#include "test/collection_server_client.h"
#include "test/pipe_client_win.h"

namespace faultbay {
namespace {

// Serves twice: the client raises it, and the test expects it back as the client's exit code.
constexpr DWORD kClientCode = 0xE0005000;

// args: pipe. Registers and raises kClientCode on its main thread.
KESTREL_CHILD_MAIN(UploadTestCrashingClient) {
  // Registration gives the handler addresses inside this object, so it is static and stays in
  // place until the process ends.
  static HandlerTestClient client;
  // 40 marks a failed setup and 41 below a RaiseException that returned; both differ from
  // kClientCode, so the exit code tells the test which step went wrong.
  if (args.empty() || !client.Register(args[0])) return 40;
  client.InstallCrashFilter();
  RaiseException(kClientCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  return 41;
}

std::wstring UniquePipeName() {
  // The process id separates test processes running at the same time, and the tick count separates
  // runs that reuse an id.
  return L"\\\\.\\pipe\\faultbay_upload_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(GetTickCount64());
}

// The report that the database holds once it has been uploaded, or nullopt when none
// was within `timeout_ms`.
std::optional<ReportRecord> WaitForUploadedReport(const std::wstring& database,
                                                  ULONGLONG timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (GetTickCount64() < deadline) {
    // The database is opened afresh on each pass. A failed open or listing only means another try
    // after 100 ms, since the handler is working on the same database.
    std::unique_ptr<CrashReportDatabase> db = CrashReportDatabase::Create(database, false);
    std::vector<ReportRecord> completed;
    if (db && db->ListCompletedReports(&completed) == DatabaseStatus::kOk) {
      for (const ReportRecord& report : completed)
        if (report.uploaded) return report;
    }
    Sleep(100);
  }
  return std::nullopt;
}

TEST(HandlerUploadTest, UrlGivenAsTwoElementsIsUploadedTo) {
  const std::string server = kestrel_test::CollectionServerUrl();
  if (server.empty()) GTEST_SKIP() << "FAULTBAY_COLLECTION_SERVER is not set";
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = temp.path() + L"\\db";
  {
    std::unique_ptr<CrashReportDatabase> db = CrashReportDatabase::Create(database, true);
    ASSERT_TRUE(db);
    // Uploads must be enabled before the handler starts, or the report would be kept without being
    // sent. The enclosing block closes this database object first.
    ASSERT_TRUE(db->GetSettingsObject()->SetUploadsEnabled(true));
  }
  const std::wstring pipe = UniquePipeName();
  // Every value-taking option in its two-element form.
  std::optional<kestrel_test::ChildProcess> handler =
      kestrel_test::SpawnCommandLine(test::HandlerCommandLine(
          {L"--url", UTF8ToWide(server + "/upload?two=elements"), L"--database", database,
           L"--pipe-name", pipe, L"--annotation", L"prod=Kestrel", L"--no-rate-limit"}));
  ASSERT_TRUE(handler);
  // The client registers as soon as it starts, so the pipe has to be served by then.
  ASSERT_TRUE(kestrel_test::WaitForPipeServer(pipe, 30000)) << "the handler does not serve";

  std::optional<kestrel_test::ChildProcess> client =
      kestrel_test::SpawnChild("UploadTestCrashingClient", {pipe});
  ASSERT_TRUE(client);
  // OnCrash ends the client with another code if nothing else ends it within a minute, so this
  // value shows that the handler took the crash.
  EXPECT_EQ(client->WaitForExit(60000), std::optional<uint32_t>(kClientCode));

  std::optional<ReportRecord> report = WaitForUploadedReport(database, 60000);
  ASSERT_TRUE(report) << "no report was uploaded";
  std::optional<kestrel_test::JsonValue> stored =
      kestrel_test::FetchJson(server + "/reports/" + report->server_id);
  ASSERT_TRUE(stored) << "the server kept no report " << report->server_id;
  EXPECT_EQ((*stored)["path"].string, "/upload");
  EXPECT_EQ((*stored)["fields"]["prod"].string, "Kestrel");
  // rfind with position 0 is a prefix test: the URL's own query must come first and the added
  // arguments must follow with '&'. The rest of the target is left unchecked.
  EXPECT_EQ((*stored)["target"].string.rfind("/upload?two=elements&product=Kestrel", 0), 0u)
      << (*stored)["target"].string;
  handler->Terminate(0);
}

}  // namespace
}  // namespace faultbay
