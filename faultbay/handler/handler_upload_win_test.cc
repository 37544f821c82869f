// A real crash handler process uploading to the local collection server: its options
// are read as the process received them, so "--url VALUE" (two elements) is the URL.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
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
#include "faultbay/util/file_writer_win.h"
#include "faultbay/util/win/initial_client_data_win.h"
#include "faultbay/util/win/registration_protocol_win.h"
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

// A client that only lives until it is ended.
KESTREL_CHILD_MAIN(UploadTestIdleClient) {
  Sleep(600000);
  return 0;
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

// The handler ends when its only client (handed over on its command line) ends. When
// that happens while a report's body is on its way, the handler abandons the body,
// ends in about as long as it takes without an upload, and the report stays pending,
// its file untouched, for the next handler. The server reads the body at 1 MiB/s, so
// the 24 MiB of incompressible dump would take about 24 s.
TEST(HandlerUploadTest, ClientEndingDuringTheBodyStopsTheHandlerAndKeepsTheReport) {
  const std::string server = kestrel_test::CollectionServerUrl();
  if (server.empty()) GTEST_SKIP() << "FAULTBAY_COLLECTION_SERVER is not set";
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = temp.path() + L"\\db";
  std::string dump = "MDMP";
  dump.resize(24 * 1024 * 1024);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 4; i + 8 <= dump.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(&dump[i], &x, 8);
  }
  UUID uuid;
  {
    std::unique_ptr<CrashReportDatabase> db = CrashReportDatabase::Create(database, true);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->GetSettingsObject()->SetUploadsEnabled(true));
    std::unique_ptr<ReportDraft> draft;
    ASSERT_EQ(db->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
    ASSERT_TRUE(draft->DumpWriter()->Write(dump.data(), dump.size()));
    ASSERT_EQ(db->FinishedWritingCrashReport(std::move(draft), &uuid), DatabaseStatus::kOk);
  }

  // What a launching client hands its handler: three events, the first pipe instance
  // and its process handle, all inheritable.
  std::optional<kestrel_test::ChildProcess> client =
      kestrel_test::SpawnChild("UploadTestIdleClient", {});
  ASSERT_TRUE(client);
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  base::win::ScopedHandle events[3];
  for (auto& event : events) {
    event.Set(CreateEventW(&inheritable, FALSE, FALSE, nullptr));
    ASSERT_TRUE(event.is_valid());
  }
  base::win::ScopedHandle pipe(CreatePipeInstance(UniquePipeName(), /*first_instance=*/true));
  ASSERT_TRUE(pipe.is_valid());
  ASSERT_TRUE(SetHandleInformation(pipe.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  HANDLE process_copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), client->process(), GetCurrentProcess(),
                              &process_copy, 0, TRUE, DUPLICATE_SAME_ACCESS));
  base::win::ScopedHandle client_process(process_copy);
  const InitialClientData data(events[0].get(), events[1].get(), events[2].get(), pipe.get(),
                               client_process.get(), 0x10000, 0x20000, 0x30000);
  kestrel_test::SpawnOptions options;
  options.inherit = {events[0].get(), events[1].get(), events[2].get(), pipe.get(),
                     client_process.get()};
  std::optional<kestrel_test::ChildProcess> handler = kestrel_test::SpawnCommandLine(
      test::HandlerCommandLine({L"--database=" + database, L"--url=" + UTF8ToWide(server + "/upload/slow"),
                                L"--initial-client-data=" + UTF8ToWide(data.StringRepresentation()),
                                L"--no-rate-limit"}),
      options);
  ASSERT_TRUE(handler);

  // Wait until the body has begun to arrive (after Wine's early answer, see the
  // server), then give it a moment more, so that the stop falls inside the body.
  const ULONGLONG deadline = GetTickCount64() + 60000;
  int receiving = 0;
  while (GetTickCount64() < deadline && receiving < 1) {
    std::optional<kestrel_test::JsonValue> count = kestrel_test::FetchJson(server + "/receiving");
    receiving = count ? static_cast<int>(count->number) : 0;
    if (receiving < 1) Sleep(50);
  }
  ASSERT_EQ(receiving, 1) << "the body never began to arrive";
  Sleep(1000);
  ASSERT_EQ(handler->WaitForExit(0), std::nullopt) << "the handler ended on its own";
  const ULONGLONG stop_start = GetTickCount64();
  client->Terminate(0);
  // Without an upload in progress the handler ends within a second or two of its
  // client (the server notices the client's end, the teardown is quick).
  const std::optional<uint32_t> exit_code = handler->WaitForExit(60000);
  const ULONGLONG stop_ms = GetTickCount64() - stop_start;
  EXPECT_EQ(exit_code, std::optional<uint32_t>(0u));
  EXPECT_LE(stop_ms, 5000u) << "the handler waited for the body";

  std::unique_ptr<CrashReportDatabase> db = CrashReportDatabase::Create(database, false);
  ASSERT_TRUE(db);
  std::vector<ReportRecord> pending;
  ASSERT_EQ(db->ListPendingReports(&pending), DatabaseStatus::kOk);
  ASSERT_EQ(pending.size(), 1u) << "the report is no longer pending";
  EXPECT_EQ(pending[0].uuid, uuid);
  EXPECT_FALSE(pending[0].uploaded);
  EXPECT_EQ(kestrel_test::ReadFileBytes(pending[0].file_path).value_or(""), dump);
}

}  // namespace
}  // namespace faultbay
