// The upload thread with a real report database and real uploads through WinHTTP to
// the local collection server (standins/collection_server.py), which checks the
// framing, un-gzips the body and parses the form with Python's email package.
#include "faultbay/handler/crash_report_upload_thread.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/client/metadata_file_format.h"
#include "faultbay/client/test/database_test_util.h"
#include "faultbay/handler/test/handler_test_util_win.h"
#include "faultbay/client/report_metrics.h"
#include "faultbay/client/settings.h"
#include "faultbay/snapshot/minidump/test/minidump_test_builder.h"
#include "faultbay/util/file_writer_win.h"
#include "gtest/gtest.h"
#include "test/child_process.h"
#include "test/collection_server_client.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

using kestrel_test::FetchJson;
using kestrel_test::JsonValue;
using test::MinidumpTestBuilder;

// AnnotatedDump puts this id in the dump, and the tests expect it back as the "guid" form field
// and at the end of the request's query.
constexpr char kClientId[] = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";

// The count keeps growing across uploads, so the tests read it before and after a step and compare
// the difference, never the value itself.
int64_t SkippedCount(SkipReason reason) {
  return test::EnumerationCount("Faultbay.CrashUpload.Skipped", 7, static_cast<int32_t>(reason));
}

// A dump with process annotations, as the capture pipeline writes them.
std::string AnnotatedDump(const std::vector<std::pair<std::string, std::string>>& process) {
  MinidumpTestBuilder dump;
  UUID report_id;
  report_id.InitializeWithNew();
  UUID client_id;
  // The client id is fixed so that tests can assert on it, while the report id is new in each
  // dump. The helper returns a string, which rules out ASSERT macros, so a failure here is
  // recorded and the build goes on.
  EXPECT_TRUE(client_id.InitializeFromString(std::string(kClientId)));
  MinidumpTestBuilder::ModuleAnnotations module;
  // The two list entries reach the server as one form field, "list_annotations", joined by a
  // newline. The simple pair becomes a field under its own key.
  module.list = {"first", "second"};
  module.simple = {{"module-key", "module value"}};
  dump.AddFaultbayInfo(report_id, client_id, process, {{0, module}});
  dump.AddModuleList({L"C:\\kestrel\\kestrel.exe"});
  dump.AddStream(kMinidumpStreamTypeMemoryList,
                 test::Bytes(uint32_t{0}));
  // Enough bytes for several chunks after compression.
  std::string noise(200000, '\0');
  // A fixed seed gives the same bytes on every run, and the unsigned arithmetic wraps by
  // definition. From x = 1 the first step gives 1015568748, whose top byte is 60. The top byte is
  // used because the low bits of such a generator repeat after short periods, and gzip would
  // shrink them; the upload test needs a body that still fills more than two chunks.
  uint32_t x = 1;
  for (char& c : noise) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  dump.Append(noise);
  return dump.Build();
}

// Gives each test its own database in a temporary directory and an event that the upload thread
// sets after each pass. Tests index the server's requests from 0 and compare total counts, so they
// rely on the server's log being empty when a test starts.
class CrashReportUploadThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = kestrel_test::CollectionServerUrl();
    // Without a server the test is skipped, not failed. GTEST_SKIP returns from SetUp here, so the
    // members below stay unset, and gtest does not run the test body.
    if (server_.empty()) GTEST_SKIP() << "FAULTBAY_COLLECTION_SERVER is not set";
    ASSERT_TRUE(dir_.ok());
    database_ = CrashReportDatabase::Create(dir_.path(), true);
    ASSERT_TRUE(database_);
    // An auto-reset event, not set at first: one successful wait consumes the signal. Two passes
    // that end before anyone waits leave a single signal, so a wait tells that at least one pass
    // has ended, not how many.
    pass_done_.Set(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_TRUE(pass_done_.is_valid());
  }

  // Takes a report through the real path, draft, dump, attachments, then commit, and leaves it
  // pending. No upload thread is told of it; the caller passes the returned id to UploadNotified
  // or UploadOnce, or lets a periodic pass find it.
  UUID AddReport(const std::string& dump,
                 const std::map<std::string, std::string>& attachments = {}) {
    std::unique_ptr<ReportDraft> draft;
    EXPECT_EQ(database_->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
    // EXPECT does not leave the function, so the null draft has to be handled here before it is
    // dereferenced. The same holds for the attachment writer below.
    if (!draft) return UUID();
    EXPECT_TRUE(draft->DumpWriter()->Write(dump.data(), dump.size()));
    for (const auto& [name, contents] : attachments) {
      FileWriter* writer = draft->AddAttachment(name);
      EXPECT_TRUE(writer) << name;
      if (writer) {
        EXPECT_TRUE(writer->Write(contents.data(), contents.size()));
      }
    }
    UUID uuid;
    EXPECT_EQ(database_->FinishedWritingCrashReport(std::move(draft), &uuid), DatabaseStatus::kOk);
    return uuid;
  }

  // A new database has uploads off, so a test that expects a request calls this first, unless it
  // goes through a user request.
  void EnableUploads() {
    ASSERT_TRUE(database_->GetSettingsObject()->SetUploadsEnabled(true));
  }

  std::unique_ptr<CrashReportUploadThread> MakeThread(const std::string& url,
                                                      UploadThreadOptions options) {
    // The callable gets a copy of the raw handle and runs on the upload thread. The handle must
    // stay open until that thread has stopped, which holds as long as the thread object is a local
    // of a test or helper: it is destroyed, and so stopped, before the fixture's members.
    HANDLE event = pass_done_.get();
    return std::make_unique<CrashReportUploadThread>(database_.get(), url, options,
                                                     [event] { SetEvent(event); });
  }

  // Waits for the end of the next pass.
  void WaitForPass() {
    // The limit of 60 s turns a pass that never ends into a failure instead of a hang. The ASSERT
    // leaves only this function, so the caller carries on after it.
    ASSERT_EQ(WaitForSingleObject(pass_done_.get(), 60000), WAIT_OBJECT_0) << "no pass ended";
  }

  // Runs one pass on the notified reports only.
  void UploadNotified(const std::string& url, UploadThreadOptions options,
                      const std::vector<UUID>& reports, double timeout = 60.0) {
    // Overrides whatever the caller chose, in this function's own copy of the options. The worker
    // then has no timed passes, and other pending reports in the database are left alone.
    options.periodic_tasks = false;
    auto thread = MakeThread(url, options);
    // Set before Start, because the upload thread reads this plain double without a lock.
    thread->SetRequestTimeoutForTesting(timeout);
    thread->Start();
    // Notifying comes after Start: NotifyPending wakes the worker only if it is already running,
    // and with periodic tasks off nothing else would start a pass.
    for (const UUID& uuid : reports) thread->NotifyPending(uuid);
    // A notification may arrive while a pass that already took the queue runs; the
    // thread then makes another pass. Every report handled here ends up completed.
    for (int passes = 0; passes < 10; ++passes) {
      // Say reports A and B are notified and the first pass takes only A. The first wait returns,
      // B is still pending, and the loop waits for the pass that B's notification woke. If one
      // pass took both, the loop ends after one wait.
      WaitForPass();
      if (!AnyPending(reports)) break;
    }
    thread->Stop();
  }

  // Runs one pass on one notified report, which may stay pending.
  void UploadOnce(const std::string& url, UploadThreadOptions options, const UUID& report,
                  double timeout = 60.0) {
    // Waits exactly once. The loop in UploadNotified would not do for a report that stays pending:
    // it would wait for another pass that nothing triggers, and fail after 60 s.
    options.periodic_tasks = false;
    auto thread = MakeThread(url, options);
    thread->SetRequestTimeoutForTesting(timeout);
    thread->Start();
    thread->NotifyPending(report);
    WaitForPass();
    thread->Stop();
  }

  // Asks the database rather than the upload thread, so it sees the outcome that was actually
  // stored. Pending reports that are not in the list are ignored.
  bool AnyPending(const std::vector<UUID>& reports) {
    std::vector<ReportRecord> pending;
    EXPECT_EQ(database_->ListPendingReports(&pending), DatabaseStatus::kOk);
    for (const ReportRecord& r : pending) {
      if (std::find(reports.begin(), reports.end(), r.uuid) != reports.end()) return true;
    }
    return false;
  }

  // Finds a report in any state the tests put it in, pending or completed. If the lookup fails,
  // the failure is recorded and the test goes on with the record as it stands.
  ReportRecord Find(const UUID& uuid) {
    ReportRecord record;
    EXPECT_EQ(database_->FindReport(uuid, &record), DatabaseStatus::kOk);
    return record;
  }

  int RequestCount() {
    std::optional<JsonValue> all = FetchJson(server_ + "/requests");
    EXPECT_TRUE(all);
    // -1 matches no expected count, so a failed fetch cannot pass for "no requests".
    return all ? static_cast<int>(all->size()) : -1;
  }

  // The index counts from 0 in the order in which the server logged the requests. Loops that step
  // an index therefore need exactly one request for each case.
  JsonValue Request(int index) {
    std::optional<JsonValue> record = FetchJson(server_ + "/requests/" + std::to_string(index));
    EXPECT_TRUE(record);
    return record ? *record : JsonValue();
  }

  std::string server_;
  kestrel_test::ScopedTempDir dir_;
  // Declared after dir_ and so destroyed before it, while the directory still exists. Upload
  // threads keep a bare pointer to this object and must be gone first.
  std::unique_ptr<CrashReportDatabase> database_;
  base::win::ScopedHandle pass_done_;
};

// A handler killed while its upload stalls at the server leaves the report leased to
// a process that is gone. The next handler on the same database finds the lease over
// and uploads the report, once: the server ends up with exactly one copy.
TEST_F(CrashReportUploadThreadTest, HandlerKilledDuringAStalledUploadLeavesTheReportToTheNext) {
  const UUID uuid = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  EnableUploads();
  // Reports the state of the database's only report. It returns false and leaves the output
  // untouched when the listing fails or the number of reports is not one, so the polling loop
  // simply tries again.
  auto state_of = [&](ReportState* state) {
    std::vector<CrashReportDatabase::RecordWithState> all;
    if (database_->ListAllReports(&all) != DatabaseStatus::kOk || all.size() != 1) return false;
    *state = all[0].state;
    return true;
  };
  // Both handlers get the same database directory but different pipe names. The process id in the
  // name also keeps test processes that run at the same time apart.
  auto handler = [&](const std::string& path, const wchar_t* pipe_suffix) {
    const std::wstring pipe = L"\\\\.\\pipe\\faultbay_upload_test_" +
                              std::to_wstring(GetCurrentProcessId()) + pipe_suffix;
    return kestrel_test::SpawnCommandLine(faultbay::test::HandlerCommandLine(
        {L"--database=" + dir_.path(), L"--url=" + UTF8ToWide(server_ + path),
         L"--pipe-name=" + pipe}));
  };

  auto first = handler("/upload/stall", L"_first");
  ASSERT_TRUE(first);
  // The lease is on disk before the request goes out; the server then never answers.
  ReportState state = ReportState::kPending;
  // One deadline covers both waits below: if the lease takes 50 s to appear, 10 s are left for the
  // request to reach the server.
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (GetTickCount64() < deadline &&
         !(state_of(&state) && state == ReportState::kUploading)) {
    Sleep(50);
  }
  ASSERT_EQ(state, ReportState::kUploading) << "the first handler never took the lease";
  // The request has reached the server, which holds it unanswered.
  int stalled = 0;
  // The lease alone does not show that a request is under way, so the test also waits until the
  // server holds one. Killing the handler earlier could leave nothing stalled, and the request
  // counts at the end would differ.
  while (GetTickCount64() < deadline && stalled < 1) {
    std::optional<JsonValue> count = FetchJson(server_ + "/stalled");
    stalled = count ? static_cast<int>(count->number) : 0;
    if (stalled < 1) Sleep(50);
  }
  ASSERT_EQ(stalled, 1) << "the upload never reached the server";
  // A wait of 0 ms is only a poll, and nullopt means that the process is still running. The exit
  // code 9 checked below then comes from Terminate and not from a normal end.
  ASSERT_EQ(first->WaitForExit(0), std::nullopt) << "the first handler ended on its own";
  first->Terminate(9);
  ASSERT_EQ(first->WaitForExit(30000), 9u);
  // Killed with the lease on disk, held by a process that is gone (which the
  // database, asked now, already takes as pending again).
  std::vector<MetadataEntry> on_disk;
  // The metadata file is decoded directly, because a query through database_ would already show
  // the lease as over and hide what the killed process left behind.
  ASSERT_TRUE(DecodeMetadataImage(
      kestrel_test::ReadFileBytes(dir_.path() + L"\\metadata").value_or(""), &on_disk));
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].state, ReportState::kUploading);
  EXPECT_TRUE(on_disk[0].has_lease_owner);
  EXPECT_EQ(on_disk[0].lease_owner.process_id, first->pid());
  ASSERT_TRUE(state_of(&state));
  EXPECT_EQ(state, ReportState::kPending);

  auto second = handler("/upload", L"_second");
  ASSERT_TRUE(second);
  ReportRecord record;
  const ULONGLONG upload_deadline = GetTickCount64() + 90000;
  while (GetTickCount64() < upload_deadline && !record.uploaded) {
    Sleep(100);
    // The second handler may be changing the database at this moment. A failed lookup resets the
    // record, so the loop never decides on half-filled or older data.
    if (database_->FindReport(uuid, &record) != DatabaseStatus::kOk) record = ReportRecord();
  }
  second->Terminate(0);
  (void)second->WaitForExit(30000);
  ASSERT_TRUE(record.uploaded) << "the second handler did not upload the report";
  // Two requests went out, but only one attempt is counted: the first handler was killed before it
  // could release its lease and record a failure.
  EXPECT_EQ(record.attempt_count, 1);

  std::optional<JsonValue> reports = FetchJson(server_ + "/reports");
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u) << "exactly one copy";
  EXPECT_EQ((*reports)[0].string, record.server_id);
  std::optional<JsonValue> requests = FetchJson(server_ + "/requests");
  ASSERT_TRUE(requests);
  int accepted = 0, stalled_requests = 0;
  for (const JsonValue& request : requests->array) {
    if (request["path"].string == "/upload") ++accepted;
    if (request["path"].string == "/upload/stall") ++stalled_requests;
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(stalled_requests, 1) << "the killed handler's request, never answered";
}

TEST_F(CrashReportUploadThreadTest, FreshDatabaseSkipsEveryReportWithoutSending) {
  const int64_t skipped_before = SkippedCount(SkipReason::kUploadsOff);
  std::vector<UUID> reports;
  for (int i = 0; i < 3; ++i) reports.push_back(AddReport(AnnotatedDump({{"prod", "Kestrel"}})));
  UploadThreadOptions options;  // periodic: the first pass lists the pending reports
  // Made directly and not through UploadNotified, which would turn periodic tasks off. No report
  // is notified here, so the pass can find them only by listing the pending ones.
  auto thread = MakeThread(server_ + "/upload", options);
  thread->Start();
  WaitForPass();
  thread->Stop();

  EXPECT_EQ(SkippedCount(SkipReason::kUploadsOff) - skipped_before, 3);
  std::vector<ReportRecord> pending;
  ASSERT_EQ(database_->ListPendingReports(&pending), DatabaseStatus::kOk);
  EXPECT_TRUE(pending.empty());
  std::vector<ReportRecord> completed;
  ASSERT_EQ(database_->ListCompletedReports(&completed), DatabaseStatus::kOk);
  EXPECT_EQ(completed.size(), 3u);
  for (const ReportRecord& r : completed) {
    EXPECT_FALSE(r.uploaded);
    // Consent is checked before the lease is taken, so a skipped report has no attempt on record.
    EXPECT_EQ(r.attempt_count, 0);
  }
  EXPECT_EQ(RequestCount(), 0);
}

TEST_F(CrashReportUploadThreadTest, UploadStoresTheServersReportId) {
  EnableUploads();
  // The last annotation uses the name reserved for the dump itself. SendReport must drop it with a
  // warning, or the form would carry two parts of that name.
  const std::string dump = AnnotatedDump(
      {{"prod", "Kestrel"}, {"ver", "1.2.3 beta"}, {"upload_file_minidump", "evil"}});
  // This attachment shares its name with the "prod" annotation, to show which of the two ends up
  // in the form.
  const UUID uuid = AddReport(dump, {{"prod", "attached bytes"}, {"log.txt", "log line\n"}});
  UploadThreadOptions options;
  options.periodic_tasks = false;
  {
    kestrel_test::LogCapture log;
    UploadNotified(server_ + "/upload?source=test", options, {uuid});
    EXPECT_TRUE(log.Contains("reserved key upload_file_minidump, discarding value evil"))
        << log.Text();
  }

  const ReportRecord record = Find(uuid);
  EXPECT_TRUE(record.uploaded);
  EXPECT_EQ(record.attempt_count, 1);
  ASSERT_EQ(record.server_id.size(), 16u) << record.server_id;
  std::vector<ReportRecord> completed;
  ASSERT_EQ(database_->ListCompletedReports(&completed), DatabaseStatus::kOk);
  EXPECT_EQ(completed.size(), 1u);

  std::optional<JsonValue> report = FetchJson(server_ + "/reports/" + record.server_id);
  ASSERT_TRUE(report) << "the server kept no report " << record.server_id;
  const JsonValue& r = *report;
  for (const JsonValue& e : r["errors"].array) ADD_FAILURE() << e.string;
  EXPECT_TRUE(r["chunked"].boolean);
  EXPECT_EQ(r["content_encoding"][0].string, "gzip");
  // The configured URL already has a '?', so each piece is joined with '&', in the fixed order
  // prod, ver, guid. The space in the version is escaped as %20. The product is still here
  // although the attachment displaces the form field, because the query is built from the
  // annotations and not from the form.
  EXPECT_EQ(r["target"].string, std::string("/upload?source=test&product=Kestrel&version=1.2.3%20beta"
                                            "&guid=") + kClientId);
  // The form: annotations as fields, "upload_file_minidump" only as the dump, and the
  // attachment "prod" in place of the annotation of that name.
  const JsonValue& fields = r["fields"];
  EXPECT_EQ(fields["ver"].string, "1.2.3 beta");
  EXPECT_EQ(fields["guid"].string, kClientId);
  EXPECT_EQ(fields["module-key"].string, "module value");
  EXPECT_EQ(fields["list_annotations"].string, "first\nsecond");
  EXPECT_TRUE(fields["prod"].is_null());
  EXPECT_TRUE(fields["upload_file_minidump"].is_null());
  // The four are ver, guid, module-key and list_annotations. The three files below are the two
  // attachments and the dump.
  EXPECT_EQ(fields.size(), 4u);
  const JsonValue& files = r["files"];
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files["prod"]["filename"].string, "prod");
  EXPECT_EQ(static_cast<size_t>(files["prod"]["size"].number), strlen("attached bytes"));
  EXPECT_EQ(files["log.txt"]["content_type"].string, "application/octet-stream");
  const JsonValue& minidump = files["upload_file_minidump"];
  EXPECT_EQ(minidump["filename"].string, uuid.ToString() + ".dmp");
  // The dump is read once for its annotations and then again for the body. The full size shows
  // that the reader was moved back to where it started in between.
  EXPECT_EQ(static_cast<size_t>(minidump["size"].number), dump.size());
  EXPECT_GT(r["chunk_sizes"].size(), 2u);
}

TEST_F(CrashReportUploadThreadTest, WithoutGzipAndWithoutClientIdentification) {
  EnableUploads();
  const UUID uuid = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  UploadThreadOptions options;
  options.upload_gzip = false;
  options.identify_client_via_url = false;
  UploadNotified(server_ + "/upload", options, {uuid});
  ASSERT_TRUE(Find(uuid).uploaded);
  JsonValue r = Request(0);
  EXPECT_TRUE(r["ok"].boolean);
  // The annotations still travel as form fields, as the last check shows; only the query is left
  // out.
  EXPECT_EQ(r["target"].string, "/upload");
  EXPECT_EQ(r["content_encoding"].size(), 0u);
  EXPECT_EQ(r["fields"]["prod"].string, "Kestrel");
}

TEST_F(CrashReportUploadThreadTest, UnreadableDumpIsSentWithoutFields) {
  EnableUploads();
  // Parsing fails, so the annotation map stays empty, and with it the form fields and the query.
  // The dump is still sent whole, all 22 bytes.
  const UUID uuid = AddReport("this is not a minidump");
  UploadThreadOptions options;
  UploadNotified(server_ + "/upload", options, {uuid});
  ASSERT_TRUE(Find(uuid).uploaded);
  JsonValue r = Request(0);
  EXPECT_TRUE(r["ok"].boolean);
  EXPECT_EQ(r["target"].string, "/upload") << "no product, version or guid to add";
  EXPECT_EQ(r["fields"].size(), 0u);
  EXPECT_EQ(static_cast<size_t>(r["files"]["upload_file_minidump"]["size"].number),
            strlen("this is not a minidump"));
}

TEST_F(CrashReportUploadThreadTest, RateLimitAndAttemptTimes) {
  struct Case {
    const char* name;
    int64_t last_attempt_offset;  // from now; 0 means: leave the time at 0
    bool uploads;
    // Read only when `uploads` is false; in the other cases the value is a filler.
    SkipReason reason;
  };
  // Against the limits of 3600 s and 86400 s: 600 s ago is inside the hour, 3660 s ago is not. 23
  // hours ahead is 82800 s, under a day, so the report is skipped; 25 hours is 90000 s, so the
  // time is ignored and the report goes. A stored 0 lies so far back that the rate limit never
  // applies.
  const Case cases[] = {
      {"never attempted", 0, true, SkipReason::kUploadsOff},
      {"an attempt 10 minutes ago", -600, false, SkipReason::kRateLimited},
      {"an attempt 61 minutes ago", -3660, true, SkipReason::kUploadsOff},
      {"an attempt 23 hours ahead", 23 * 3600, false, SkipReason::kFutureAttemptTime},
      {"an attempt 25 hours ahead, taken as bogus", 25 * 3600, true, SkipReason::kUploadsOff},
  };
  EnableUploads();
  int expected_requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.last_attempt_offset != 0) {
      ASSERT_TRUE(database_->GetSettingsObject()->StoreLastAttemptTime(
          static_cast<int64_t>(time(nullptr)) + c.last_attempt_offset));
    }
    const int64_t skipped_before = SkippedCount(c.reason);
    const UUID uuid = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
    UploadThreadOptions options;
    UploadNotified(server_ + "/upload", options, {uuid});
    const ReportRecord record = Find(uuid);
    EXPECT_EQ(record.uploaded, c.uploads);
    if (c.uploads) {
      ++expected_requests;
    } else {
      EXPECT_EQ(SkippedCount(c.reason) - skipped_before, 1);
      EXPECT_EQ(record.attempt_count, 0);
    }
    // The server's count runs on over the whole table: 1, 1, 2, 2, 3.
    EXPECT_EQ(RequestCount(), expected_requests);
    // Every upload attempt moves the time used by the rate limit; start each case
    // from a clean slate.
    ASSERT_TRUE(database_->GetSettingsObject()->StoreLastAttemptTime(0));
  }
}

// A last-attempt time that no clock gives (the smallest 64-bit value, say) reads as
// "no upload yet": the report uploads instead of being rate limited for good.
TEST_F(CrashReportUploadThreadTest, OutOfRangeAttemptTimeDoesNotStopUploads) {
  EnableUploads();
  int expected_requests = 0;
  // -1 lies far more than an hour back, and INT64_MAX more than a day ahead. For the two smallest
  // values `now - last` would not fit in 64 bits, so the upload thread's arithmetic depends on
  // never being handed them. No reset is needed between rounds, since each one overwrites the time
  // stored by the last upload.
  for (int64_t bogus : {INT64_MIN, INT64_MIN + 1, int64_t{-1}, INT64_MAX}) {
    SCOPED_TRACE(bogus);
    ASSERT_TRUE(database_->GetSettingsObject()->StoreLastAttemptTime(bogus));
    const UUID uuid = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
    UploadNotified(server_ + "/upload", UploadThreadOptions(), {uuid});
    EXPECT_TRUE(Find(uuid).uploaded);
    EXPECT_EQ(RequestCount(), ++expected_requests);
  }
}

TEST_F(CrashReportUploadThreadTest, SecondReportInTheSameHourIsRateLimited) {
  EnableUploads();
  const int64_t skipped_before = SkippedCount(SkipReason::kRateLimited);
  const UUID first = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  const UUID second = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  UploadThreadOptions options;
  // Order matters: the first report's attempt stores the time that then blocks the second, about 0
  // s later.
  UploadNotified(server_ + "/upload", options, {first, second});
  EXPECT_TRUE(Find(first).uploaded);
  EXPECT_FALSE(Find(second).uploaded);
  EXPECT_EQ(SkippedCount(SkipReason::kRateLimited) - skipped_before, 1);
  EXPECT_EQ(RequestCount(), 1);

  // Without the rate limit both go.
  const UUID third = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  const UUID fourth = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  // The first upload is still only moments old, so this flag alone is what lets the next two
  // through.
  options.rate_limit = false;
  UploadNotified(server_ + "/upload", options, {third, fourth});
  EXPECT_TRUE(Find(third).uploaded);
  EXPECT_TRUE(Find(fourth).uploaded);
  EXPECT_EQ(RequestCount(), 3);
}

TEST_F(CrashReportUploadThreadTest, UserRequestedReportGoesRegardless) {
  // Uploads off, and an attempt a minute ago.
  ASSERT_TRUE(database_->GetSettingsObject()->StoreLastAttemptTime(
      static_cast<int64_t>(time(nullptr)) - 60));
  // Uploads are never enabled in this test. Consent is checked before the rate limit, so the first
  // skip comes from consent even though the attempt a minute ago would also block the report.
  const UUID uuid = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  UploadThreadOptions options;
  UploadNotified(server_ + "/upload", options, {uuid});
  ASSERT_FALSE(Find(uuid).uploaded) << "skipped: uploads are off";
  EXPECT_EQ(RequestCount(), 0);

  // The request marks the report, and ProcessOneReport then passes over both the consent and the
  // rate-limit checks. Once the report is uploaded the mark is gone.
  ASSERT_EQ(database_->RequestUserUpload(uuid), DatabaseStatus::kOk);
  UploadNotified(server_ + "/upload", options, {uuid});
  const ReportRecord record = Find(uuid);
  EXPECT_TRUE(record.uploaded);
  EXPECT_FALSE(record.requested_by_user);
  EXPECT_EQ(RequestCount(), 1);
}

TEST_F(CrashReportUploadThreadTest, ReportNotifiedTwiceIsSentOnce) {
  EnableUploads();
  const UUID uuid = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  for (bool rate_limit : {true, false}) {
    SCOPED_TRACE(rate_limit ? "with the rate limit" : "without the rate limit");
    ASSERT_TRUE(database_->GetSettingsObject()->StoreLastAttemptTime(0));
    if (!rate_limit) {
      // The first round has already uploaded this report, so a user request is refused. The second
      // round therefore needs a new report.
      ASSERT_EQ(database_->RequestUserUpload(uuid), DatabaseStatus::kAlreadyUploaded);
    }
    const UUID report = rate_limit ? uuid : AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
    const int64_t skipped_before = SkippedCount(SkipReason::kRateLimited);
    UploadThreadOptions options;
    options.rate_limit = rate_limit;
    UploadNotified(server_ + "/upload", options, {report, report});
    EXPECT_TRUE(Find(report).uploaded);
    // With the limit on, the second entry is stopped by the first one's attempt time and counted,
    // although the report is already uploaded. With it off, the entry gets as far as
    // AcquireForUpload, which turns it away, and no skip is counted.
    EXPECT_EQ(SkippedCount(SkipReason::kRateLimited) - skipped_before, rate_limit ? 1 : 0);
  }
  EXPECT_EQ(RequestCount(), 2);
}

// An answer over the bound still means the server took the report: the upload counts
// as done and the first 64 KiB are its server id. The query pieces of a configured URL
// with a fragment go before the fragment, and the fragment stays with the client.
TEST_F(CrashReportUploadThreadTest, LongAnswerAndFragmentInTheConfiguredUrl) {
  struct Case {
    const char* url_path;       // appended to the server's address
    const char* target;         // what the server must see (client id appended)
    size_t server_id_size;
  };
  // In the second URL the part before '#' already has a '?', so the pieces are joined with '&'. In
  // the third the only '?' is inside the fragment and does not count, so the first piece starts
  // the query itself.
  const Case cases[] = {
      {"/upload/long/102400", "/upload/long/102400?product=Kestrel&version=7&guid=", 65536},
      {"/upload?app=x#frag", "/upload?app=x&product=Kestrel&version=7&guid=", 16},
      {"/upload#frag?not=query", "/upload?product=Kestrel&version=7&guid=", 16},
  };
  EnableUploads();
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url_path);
    ASSERT_TRUE(database_->GetSettingsObject()->StoreLastAttemptTime(0));
    const UUID uuid = AddReport(AnnotatedDump({{"prod", "Kestrel"}, {"ver", "7"}}));
    UploadThreadOptions options;
    kestrel_test::LogCapture log;
    UploadNotified(server_ + c.url_path, options, {uuid});

    const ReportRecord record = Find(uuid);
    EXPECT_TRUE(record.uploaded);
    EXPECT_EQ(record.attempt_count, 1);
    ASSERT_EQ(record.server_id.size(), c.server_id_size);
    const JsonValue request = Request(index++);
    EXPECT_EQ(request["target"].string, std::string(c.target) + kClientId);
    std::optional<JsonValue> report = FetchJson(server_ + "/reports/" +
                                                record.server_id.substr(0, 16));
    ASSERT_TRUE(report) << "the server kept no report " << record.server_id.substr(0, 16);
    if (c.server_id_size > 16) {
      // The server files the report under the first 16 characters; the other 65520 of the stored
      // id are the answer's padding.
      EXPECT_EQ(record.server_id.substr(16), std::string(c.server_id_size - 16, 'x'));
      EXPECT_TRUE(log.Contains("response body longer than 65536 bytes, keeping the first 65536"))
          << log.Text();
    }
  }
}

// A whole answer that refuses the report retires it after its one attempt (a user
// request can make it pending again). Without a whole answer (a dropped connection, a
// stall) the server may never have seen it: it stays pending for a later pass.
TEST_F(CrashReportUploadThreadTest, FailedExchangesKeepTheReport) {
  struct Case {
    const char* path;
    double timeout;
    bool stays_pending;
  };
  // The two status answers are whole, so SendReport returns kSendFailed and the report is retired.
  // The drop and the stall give kNoAnswer, and as the first of three possible attempts they leave
  // it pending. The stall gets a short time-out so that the case ends after about 3 s.
  const Case cases[] = {
      {"/upload/status/204", 60.0, false},
      {"/upload/status/500", 60.0, false},
      {"/upload/drop", 60.0, true},
      {"/upload/stall", 3.0, true},
  };
  EnableUploads();
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(database_->GetSettingsObject()->StoreLastAttemptTime(0));
    const std::string dump = AnnotatedDump({{"prod", "Kestrel"}});
    const UUID uuid = AddReport(dump);
    const int64_t skipped_before = SkippedCount(SkipReason::kSendFailure);
    const int64_t now = static_cast<int64_t>(time(nullptr));
    UploadThreadOptions options;
    UploadOnce(server_ + c.path, options, uuid, c.timeout);

    const ReportRecord record = Find(uuid);
    EXPECT_FALSE(record.uploaded);
    EXPECT_TRUE(record.server_id.empty());
    EXPECT_EQ(record.attempt_count, 1);
    EXPECT_GE(record.last_attempt_time, now);
    // Both outcomes count once: a refusal through Skip, an unanswered attempt through a direct
    // call to RecordUploadSkipped that does not touch the report.
    EXPECT_EQ(SkippedCount(SkipReason::kSendFailure) - skipped_before, 1);
    std::vector<ReportRecord> pending;
    ASSERT_EQ(database_->ListPendingReports(&pending), DatabaseStatus::kOk);
    EXPECT_EQ(pending.size(), c.stays_pending ? 1u : 0u);
    EXPECT_EQ(kestrel_test::ReadFileBytes(record.file_path).value_or(""), dump);
    // The server saw the request.
    EXPECT_EQ(Request(index++)["path"].string, c.path);
    if (!c.stays_pending) {
      // A user request makes it pending again; nothing was lost.
      EXPECT_EQ(database_->RequestUserUpload(uuid), DatabaseStatus::kOk);
      ASSERT_EQ(database_->ListPendingReports(&pending), DatabaseStatus::kOk);
      EXPECT_EQ(pending.size(), 1u);
    }
    // By now the report is pending in every case. It is retired here so that the next case finds
    // only its own report in the pending list.
    ASSERT_EQ(database_->SkipUpload(uuid, SkipReason::kUploadsOff), DatabaseStatus::kOk);
  }
}

// A 200 whose answer is cut short, sent before the server read a byte of the request,
// is no upload: the report stays pending and goes to an honest server on the next
// attempt, dump and all.
TEST_F(CrashReportUploadThreadTest, CutAnswerKeepsTheReportForTheNextAttempt) {
  const struct {
    const char* path;
    const char* what;
  } cases[] = {
      {"/upload/cut/1000/10", "Content-Length 1000, 10 bytes, then the close"},
      {"/upload/cut/8/0", "Content-Length 8, then the close"},
  };
  EnableUploads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(database_->GetSettingsObject()->StoreLastAttemptTime(0));
    const std::string dump = AnnotatedDump({{"prod", "Kestrel"}});
    const UUID uuid = AddReport(dump);
    UploadThreadOptions options;
    UploadOnce(server_ + c.path, options, uuid, 10.0);
    ReportRecord record = Find(uuid);
    EXPECT_FALSE(record.uploaded);
    EXPECT_TRUE(record.server_id.empty());
    EXPECT_EQ(record.attempt_count, 1);
    std::vector<ReportRecord> pending;
    ASSERT_EQ(database_->ListPendingReports(&pending), DatabaseStatus::kOk);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].uuid, uuid);

    // The cut attempt has moved the last-attempt time, and the rate limit is on; without this
    // reset the retry would be skipped.
    ASSERT_TRUE(database_->GetSettingsObject()->StoreLastAttemptTime(0));
    UploadOnce(server_ + "/upload", options, uuid);
    record = Find(uuid);
    EXPECT_TRUE(record.uploaded);
    EXPECT_EQ(record.attempt_count, 2);
    ASSERT_EQ(record.server_id.size(), 16u) << record.server_id;
    std::optional<JsonValue> report = FetchJson(server_ + "/reports/" + record.server_id);
    ASSERT_TRUE(report);
    EXPECT_EQ(static_cast<size_t>((*report)["files"]["upload_file_minidump"]["size"].number),
              dump.size());
  }
}

// A server that never answers whole does not keep a report pending for ever.
TEST_F(CrashReportUploadThreadTest, ReportWithoutAWholeAnswerIsGivenUpAfterItsAttempts) {
  EnableUploads();
  const UUID uuid = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  UploadThreadOptions options;
  // The attempts follow each other at once, so the rate limit would stop the second one.
  options.rate_limit = false;
  for (int attempt = 1; attempt <= CrashReportUploadThread::kMaxUnansweredAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    // Each round makes a new upload thread, so the number of attempts has to come from the
    // database. Before the three rounds the record holds 0, 1 and 2. The first two settle as 1 and
    // 2 and stay pending; the third reaches 3 and is given up.
    UploadOnce(server_ + "/upload/drop", options, uuid);
    EXPECT_EQ(Find(uuid).attempt_count, attempt);
    std::vector<ReportRecord> pending;
    ASSERT_EQ(database_->ListPendingReports(&pending), DatabaseStatus::kOk);
    EXPECT_EQ(pending.size(),
              attempt < CrashReportUploadThread::kMaxUnansweredAttempts ? 1u : 0u);
  }
  EXPECT_FALSE(Find(uuid).uploaded);
  EXPECT_EQ(RequestCount(), CrashReportUploadThread::kMaxUnansweredAttempts);
}

TEST_F(CrashReportUploadThreadTest, DumpThatCannotBeOpenedIsDatabaseTrouble) {
  EnableUploads();
  const UUID uuid = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  const ReportRecord before = Find(uuid);
  const int64_t skipped_before = SkippedCount(SkipReason::kDatabaseTrouble);
  {
    // Another process holding the dump without sharing makes the lease's open fail.
    base::win::ScopedHandle exclusive(CreateFileW(before.file_path.c_str(), GENERIC_READ, 0,
                                                  nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(exclusive.is_valid());
    UploadThreadOptions options;
    // AcquireForUpload fails on the locked file, and the report is skipped before any request is
    // made. The skip completes it, which is what ends the wait in UploadNotified.
    UploadNotified(server_ + "/upload", options, {uuid});
  }
  EXPECT_EQ(SkippedCount(SkipReason::kDatabaseTrouble) - skipped_before, 1);
  const ReportRecord after = Find(uuid);
  EXPECT_FALSE(after.uploaded);
  std::vector<ReportRecord> completed;
  ASSERT_EQ(database_->ListCompletedReports(&completed), DatabaseStatus::kOk);
  EXPECT_EQ(completed.size(), 1u) << "retired, not left leased";
  EXPECT_EQ(RequestCount(), 0);
}

TEST_F(CrashReportUploadThreadTest, UnreachableServerIsASendFailure) {
  EnableUploads();
  const UUID uuid = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  const int64_t skipped_before = SkippedCount(SkipReason::kSendFailure);
  UploadThreadOptions options;
  // The test counts on nothing listening on this local port. With no connection there is no whole
  // answer either, so the report is treated like a dropped one: the attempt is counted and it
  // stays pending.
  UploadOnce("http://127.0.0.1:1/upload", options, uuid, 5.0);
  EXPECT_FALSE(Find(uuid).uploaded);
  EXPECT_EQ(Find(uuid).attempt_count, 1);
  EXPECT_EQ(SkippedCount(SkipReason::kSendFailure) - skipped_before, 1);
  // Nothing reached a server: the report is sent again on a later pass.
  std::vector<ReportRecord> pending;
  ASSERT_EQ(database_->ListPendingReports(&pending), DatabaseStatus::kOk);
  EXPECT_EQ(pending.size(), 1u);
}

TEST_F(CrashReportUploadThreadTest, WithoutPeriodicTasksOnlyNotifiedReportsGo) {
  EnableUploads();
  const UUID left_over = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  const UUID fresh = AddReport(AnnotatedDump({{"prod", "Kestrel"}}));
  UploadThreadOptions options;
  // With the limit off, the older report can stay behind only because nobody notified the thread
  // of it, and the later pass is free to send it.
  options.rate_limit = false;
  UploadNotified(server_ + "/upload", options, {fresh});
  EXPECT_TRUE(Find(fresh).uploaded);
  EXPECT_FALSE(Find(left_over).uploaded);
  std::vector<ReportRecord> pending;
  ASSERT_EQ(database_->ListPendingReports(&pending), DatabaseStatus::kOk);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].uuid, left_over);

  // With periodic tasks the first pass picks it up.
  options.periodic_tasks = true;
  // UploadNotified would switch periodic tasks off again, so the thread is run by hand. Its first
  // pass starts at once and lists only the older report, as the other is already completed; hence
  // two requests in all.
  auto thread = MakeThread(server_ + "/upload", options);
  thread->Start();
  WaitForPass();
  thread->Stop();
  EXPECT_TRUE(Find(left_over).uploaded);
  EXPECT_EQ(RequestCount(), 2);
}

}  // namespace
}  // namespace faultbay
