/*
 * Drives a report database on a real temporary directory through its public operations, then
 * checks three things against each other: the returned status, the listed records, and the raw
 * bytes and files left on disk. The usual path is draft, commit, lease, then a recorded success, a
 * skip or a released lease, and most tests stop or break that path at one step. Write failures are
 * injected by counting file write calls, and helper child processes are killed where a writer, an
 * uploader or a lock holder could die. Many cases overwrite the metadata file directly, so the
 * next database call is the one that notices and repairs it. Later tests pin the byte layout, the
 * order of the virtual functions and the histogram shapes.
 */
#include "faultbay/client/crash_report_database.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/client/crash_report_database_win.h"
#include "faultbay/client/test/database_test_util.h"
#include "faultbay/client/test/metadata_v1_base_reader.h"
#include "faultbay/client/metadata_file_format.h"
#include "faultbay/client/prune_crash_reports.h"
#include "faultbay/client/report_metrics.h"
#include "faultbay/client/settings.h"
#include "faultbay/util/file_io_win.h"
#include "faultbay/util/file_writer_win.h"
#include "faultbay/util/filesystem_win.h"
#include "test/child_process.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

using kestrel_test::ReadFileBytes;
using kestrel_test::WriteFileBytes;

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and an empty database. Leases and drafts held in a test body are destroyed before the
// fixture's members, which matters because a lease calls back into the database through a raw
// pointer when it is released.
class CrashReportDatabaseTest : public testing::Test {
 protected:
  // The "db" folder does not exist yet, so Create has to make it, which is why creation is allowed
  // here. A failed ASSERT in SetUp keeps the test body from running, so the tests use db_ without
  // checking it for null.
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    base_ = temp_.path() + L"\\db";
    db_ = CrashReportDatabase::Create(base_, true);
    ASSERT_TRUE(db_);
  }

  // Commits a report whose dump holds `dump` and returns its UUID.
  UUID Commit(const std::string& dump = "MDMP-dump-bytes",
              const std::vector<std::pair<std::string, std::string>>& attachments = {}) {
    std::unique_ptr<ReportDraft> draft;
    // This helper returns a value, and the ASSERT macros only compile in functions returning void.
    // It therefore uses EXPECT, and leaves by hand with a default UUID when there is no draft to
    // write to.
    EXPECT_EQ(db_->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
    if (!draft) return UUID();
    EXPECT_TRUE(draft->DumpWriter()->Write(dump.data(), dump.size()));
    for (const auto& [name, bytes] : attachments) {
      // The pointer is borrowed: the draft owns the writer and closes it on commit or destruction,
      // so it must not be used after the draft has been moved away below. Adding further
      // attachments leaves it valid, because the draft holds each writer through its own
      // unique_ptr.
      FileWriter* writer = draft->AddAttachment(name);
      EXPECT_TRUE(writer) << name;
      if (writer) {
        EXPECT_TRUE(writer->Write(bytes.data(), bytes.size()));
      }
    }
    UUID uuid;
    // The draft is given up whether or not the commit works. The UUID handed back is the key for
    // all later calls, and the path helpers below derive the file names from it.
    EXPECT_EQ(db_->FinishedWritingCrashReport(std::move(draft), &uuid), DatabaseStatus::kOk);
    return uuid;
  }

  std::wstring MetadataPath() const { return base_ + L"\\metadata"; }
  // Repeats the naming that ReportDraft::Initialize uses, the UUID's text plus ".dmp" in the
  // reports directory, so that tests can look at a dump without asking the database. If the naming
  // changes there, this helper and AttachmentDir must follow.
  std::wstring DumpPath(const UUID& uuid) const {
    return base_ + L"\\reports\\" + uuid.ToWString() + L".dmp";
  }
  std::wstring AttachmentDir(const UUID& uuid) const {
    return base_ + L"\\attachments\\" + uuid.ToWString();
  }
  // Listing is more than a read. Like other operations, it first settles a leftover journal and
  // rebuilds damaged metadata, so tests call this both to get the list and to set off that
  // recovery. A failing status is reported, and whatever is in the list is returned.
  std::vector<ReportRecord> Pending() {
    std::vector<ReportRecord> out;
    EXPECT_EQ(db_->ListPendingReports(&out), DatabaseStatus::kOk);
    return out;
  }
  std::vector<ReportRecord> Completed() {
    std::vector<ReportRecord> out;
    EXPECT_EQ(db_->ListCompletedReports(&out), DatabaseStatus::kOk);
    return out;
  }
  // A missing file and an empty one both come back as an empty string. Where the difference
  // matters, a test must read the file itself with another fallback, as the layout test does with
  // "x".
  std::string MetadataBytes() const { return ReadFileBytes(MetadataPath()).value_or(""); }

  // Declared before db_ on purpose of order: members are destroyed in reverse, so the database
  // object is gone before the directory under it is cleaned up.
  kestrel_test::ScopedTempDir temp_;
  std::wstring base_;
  std::unique_ptr<CrashReportDatabase> db_;
};

template <typename T>
T ReadAt(const std::string& bytes, size_t offset) {
  // The bytes are copied out because an offset into a string need not be aligned for T, and
  // reading through a cast pointer would break the aliasing rules. There is no bounds check: the
  // caller has to make sure that offset plus sizeof(T) lies within the string.
  T value;
  memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

TEST_F(CrashReportDatabaseTest, CreateMakesTheLayoutAndChecksIt) {
  EXPECT_TRUE(IsDirectory(base_ + L"\\reports", false));
  EXPECT_TRUE(IsDirectory(base_ + L"\\attachments", false));
  EXPECT_FALSE(PathExists(base_ + L"\\settings.dat")) << "settings are not touched";
  EXPECT_TRUE(Pending().empty());
  // The fallback "x" makes a missing file fail the comparison, so this proves that the metadata
  // file exists and has no bytes. An empty file is a valid database without records, which later
  // tests use to start over.
  EXPECT_EQ(ReadFileBytes(MetadataPath()).value_or("x"), "") << "created empty";
  EXPECT_EQ(db_->BaseDirectory(), base_);

  std::wstring file = temp_.path() + L"\\plain-file";
  ASSERT_TRUE(WriteFileBytes(file, "x"));
  // Each case stops Create at a different check. The "missing parent" case fails even with
  // creation allowed, since CreateDirectoryW makes only the last component of a path. The expected
  // message shows which check refused, as the return value is null for all of them.
  struct Case {
    const char* name;
    std::wstring path;
    bool may_create;
    const char* message;
  } cases[] = {
      {"a file, may create", file, true, ": not a directory"},
      {"a file, open only", file, false, ": not a directory"},
      {"missing, open only", temp_.path() + L"\\missing", false, "GetFileAttributes "},
      {"missing parent", temp_.path() + L"\\no\\such\\dir", true, "CreateDirectory "},
      {"reports is a file", temp_.path() + L"\\broken", true, "reports: not a directory"},
  };
  // Here the base directory itself is fine, so Create gets past it and only trips over the plain
  // file sitting where the reports directory belongs.
  ASSERT_TRUE(CreateDirectoryW((temp_.path() + L"\\broken").c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(temp_.path() + L"\\broken\\reports", "x"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrel_test::LogCapture log;
    EXPECT_FALSE(CrashReportDatabase::Create(c.path, c.may_create));
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
  // An existing database opens without creation.
  EXPECT_TRUE(CrashReportDatabase::Create(base_, false));
}

TEST_F(CrashReportDatabaseTest, FirstCommitWritesTheDocumentedMetadataBytes) {
  // The creation time has a resolution of one second and can't be predicted exactly, so the clock
  // is read on both sides of the commit and the stored value must lie between the two.
  int64_t before = time(nullptr);
  int64_t pending_before =
      test::EnumerationCount(kCrashReportPendingHistogram, kPendingReasonBoundary, 0);
  UUID uuid = Commit("0123456789");
  int64_t after = time(nullptr);

  std::string bytes = MetadataBytes();
  // The sum is a 16-byte header, one 56-byte record and the string table. The table holds the file
  // name, 36 characters of UUID plus 4 of ".dmp" and a NUL, which is 41 bytes, then the empty
  // server id, which is a lone NUL: 42 in all.
  ASSERT_EQ(bytes.size(), 16u + 56u + 42u);
  EXPECT_EQ(bytes.substr(0, 4), "YABF");
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 4), 1u);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 8), 1u);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 12), 0u);
  EXPECT_EQ(memcmp(bytes.data() + 16, &uuid, 16), 0);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 16 + 16), 0u) << "file name index";
  // Indexes count bytes from the start of the string table. The file name occupies 0 to 40 with
  // its NUL, so the empty server id begins at 41.
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 16 + 20), 41u) << "server id index";
  int64_t created = ReadAt<int64_t>(bytes, 16 + 24);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_EQ(ReadAt<int64_t>(bytes, 16 + 32), 0);
  EXPECT_EQ(ReadAt<int32_t>(bytes, 16 + 40), 0);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 16 + 44), 0u) << "pending";
  // These last 8 bytes of the record hold the attribute bits at 48 and the index of the lease
  // string at 52. Both are zero here, since a freshly committed report is neither uploaded,
  // requested nor leased.
  for (size_t i = 48; i < 56; ++i) EXPECT_EQ(bytes[16 + i], 0) << i;
  // The table starts at 16 + 56 = 72. Of the two trailing NULs, the first ends the file name and
  // the second is the whole of the empty server id. std::string needs the explicit count, because
  // a literal would stop at the first NUL.
  EXPECT_EQ(bytes.substr(72), uuid.ToString() + ".dmp" + std::string(2, '\0'));

  EXPECT_EQ(ReadFileBytes(DumpPath(uuid)).value_or(""), "0123456789");
  EXPECT_EQ(test::EnumerationCount(kCrashReportPendingHistogram, kPendingReasonBoundary, 0),
            pending_before + 1);

  std::vector<ReportRecord> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].uuid, uuid);
  EXPECT_EQ(pending[0].file_path, DumpPath(uuid));
  EXPECT_EQ(pending[0].server_id, "");
  EXPECT_EQ(pending[0].creation_time, created);
  EXPECT_FALSE(pending[0].uploaded);
  EXPECT_EQ(pending[0].attempt_count, 0);
  EXPECT_EQ(pending[0].total_size, 10u);
  EXPECT_TRUE(Completed().empty());
}

TEST_F(CrashReportDatabaseTest, ReportSizeHistogramSeesTheDumpSize) {
  // 30 MiB lands in the overflow bucket (the maximum is 20 MiB).
  struct Case {
    size_t size;
  } cases[] = {{1000}, {30u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Histograms belong to the process and other tests add to them, so only the difference across
    // this one commit means anything.
    int64_t before = test::ReportSizeCount(static_cast<int32_t>(c.size));
    std::unique_ptr<ReportDraft> draft;
    ASSERT_EQ(db_->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
    // Seek past the end and write one byte: the file grows to the size without a
    // 30 MiB buffer, as a dump writer that seeks would.
    ASSERT_TRUE(draft->DumpWriter()->SeekSet(static_cast<FileOffset>(c.size - 1)));
    ASSERT_TRUE(draft->DumpWriter()->Write("!", 1));
    // The position goes back to the start before the commit, so a size taken from the write
    // position would be 0. For the first case the file ends at byte 999 + 1, and the histogram
    // must still see 1000.
    ASSERT_TRUE(draft->DumpWriter()->SeekSet(0));
    UUID uuid;
    ASSERT_EQ(db_->FinishedWritingCrashReport(std::move(draft), &uuid), DatabaseStatus::kOk);
    EXPECT_EQ(test::ReportSizeCount(static_cast<int32_t>(c.size)), before + 1);
  }
  // 30 MiB is 31457280, above the maximum of 20971520. A value of maximum + 1 falls into the same
  // last bucket, so asking for its count finds the large report as well.
  EXPECT_GT(test::ReportSizeCount(kCrashReportSizeMaximum + 1), 0)
      << "the overflow bucket holds the 30 MiB report";
}

TEST_F(CrashReportDatabaseTest, DraftDestroyedBeforeCommitLeavesNothing) {
  std::unique_ptr<ReportDraft> draft;
  ASSERT_EQ(db_->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
  UUID uuid = draft->ReportId();
  ASSERT_TRUE(draft->DumpWriter()->Write("abc", 3));
  FileWriter* log = draft->AddAttachment("log.txt");
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write("hello", 5));
  EXPECT_TRUE(PathExists(DumpPath(uuid)));
  EXPECT_TRUE(PathExists(AttachmentDir(uuid) + L"\\log.txt"));
  EXPECT_TRUE(Pending().empty()) << "no record before the commit";
  // The destructor closes the writers, then deletes the attachment files and the dump. The log
  // writer borrowed above dangles from here on.
  draft.reset();
  EXPECT_FALSE(PathExists(DumpPath(uuid)));
  EXPECT_FALSE(PathExists(AttachmentDir(uuid) + L"\\log.txt"));
  // The destructor deletes files only, not the directory AddAttachment made for them. A leftover
  // directory without a report is removed by CleanStaleFiles, as its own test shows.
  EXPECT_TRUE(IsDirectory(AttachmentDir(uuid), false)) << "the empty directory stays";
  EXPECT_TRUE(Pending().empty());
}

TEST_F(CrashReportDatabaseTest, FailedCommitDeletesTheDraftsFiles) {
  std::unique_ptr<ReportDraft> draft;
  ASSERT_EQ(db_->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
  UUID uuid = draft->ReportId();
  ASSERT_TRUE(draft->AddAttachment("a.txt"));
  // A directory where the metadata file belongs: it can't be opened.
  DeleteFileW(MetadataPath().c_str());
  // The result of the delete above is not looked at, but a file still in place would make this
  // call fail, so the assertion covers both steps.
  ASSERT_TRUE(CreateDirectoryW(MetadataPath().c_str(), nullptr));
  UUID out;
  // The draft moves into the call and dies with it. DisarmForCommit is what makes a draft let go
  // of its files, so a draft that is still armed when the commit fails takes its dump and
  // attachments with it.
  EXPECT_EQ(db_->FinishedWritingCrashReport(std::move(draft), &out),
            DatabaseStatus::kDatabaseFailure);
  EXPECT_FALSE(PathExists(DumpPath(uuid)));
  EXPECT_FALSE(PathExists(AttachmentDir(uuid) + L"\\a.txt"));
  std::vector<ReportRecord> list;
  EXPECT_EQ(db_->ListPendingReports(&list), DatabaseStatus::kDatabaseFailure);
  // The clean-up can't use the metadata either: it removes nothing and says 0.
  UUID orphan;
  orphan.InitializeWithNew();
  ASSERT_TRUE(WriteFileBytes(DumpPath(orphan), "old"));
  // Thirty days is far past the three-day limit (259200 seconds) passed below, so age alone would
  // condemn this dump. What keeps it is that the records can't be read: without them, the clean-up
  // can't tell an orphan from a live report.
  ASSERT_TRUE(test::AgeFile(DumpPath(orphan), 86400 * 30));
  EXPECT_EQ(db_->CleanStaleFiles(259200), 0);
  EXPECT_TRUE(PathExists(DumpPath(orphan)));
}

TEST_F(CrashReportDatabaseTest, AttachmentNames) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"crash-log_1.txt", true}, {"A.B", true},       {"with space", false},
      {"dir/name", false},       {"dir\\name", false}, {"..", false},
      {"", false},               {"colon:x", false},  {"caf\xc3\xa9", false},
  };
  std::unique_ptr<ReportDraft> draft;
  ASSERT_EQ(db_->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
  // All names go to one draft, so they share one attachment directory. The first valid name
  // creates it; "A.B" then finds it already there and takes the branch that accepts
  // ERROR_ALREADY_EXISTS after checking that it is a real directory. The last name fails because
  // its two UTF-8 bytes lie outside the allowed ASCII ranges.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrel_test::LogCapture log;
    FileWriter* writer = draft->AddAttachment(c.name);
    EXPECT_EQ(writer != nullptr, c.ok);
    if (!c.ok) {
      EXPECT_TRUE(log.Contains(std::string("invalid name for attachment ") + c.name))
          << log.Text();
    }
  }
  // The same name twice: CREATE_NEW refuses the second.
  EXPECT_FALSE(draft->AddAttachment("A.B"));
}

TEST_F(CrashReportDatabaseTest, LeaseCarriesDumpAndSortedAttachments) {
  UUID uuid = Commit("DUMP", {{"zeta.txt", "zz"}, {"alpha.log", "aaaa"}});
  std::vector<ReportRecord> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  // The size counts the attachments too: 4 bytes of "DUMP", 2 of "zz" and 4 of "aaaa". The lease
  // below must report the same 10.
  EXPECT_EQ(pending[0].total_size, 4u + 2u + 4u);

  // Holding this object is holding the lease. Its destructor hands the report back as a failed
  // attempt by calling the database, so the database must outlive it.
  std::unique_ptr<const UploadingReport> lease;
  ASSERT_EQ(db_->AcquireForUpload(uuid, &lease, true), DatabaseStatus::kOk);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->uuid, uuid);
  EXPECT_EQ(lease->total_size, 10u);
  char buffer[16];
  FileOperationResult got = lease->DumpReader()->Read(buffer, sizeof(buffer));
  ASSERT_EQ(got, 4);
  EXPECT_EQ(std::string(buffer, 4), "DUMP");
  std::vector<std::string> names;
  // The attachments were added with zeta first, so getting alpha first shows that the order comes
  // from the names and not from the order of the AddAttachment calls.
  for (const auto& [name, reader] : lease->Attachments()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha.log", "zeta.txt"}));
  got = lease->Attachments().at("alpha.log")->Read(buffer, sizeof(buffer));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "aaaa");

  EXPECT_TRUE(Pending().empty()) << "a leased report is in neither list";
  EXPECT_TRUE(Completed().empty());
  ReportRecord found;
  // A direct lookup ignores the state. A leased report is hidden from the two lists only, so a
  // caller that knows the UUID can still find it.
  EXPECT_EQ(db_->FindReport(uuid, &found), DatabaseStatus::kOk);
}

TEST_F(CrashReportDatabaseTest, StateRules) {
  UUID leased = Commit();
  UUID skipped = Commit();
  UUID uploaded = Commit();
  UUID pending = Commit();
  UUID unknown;
  unknown.InitializeWithNew();

  // A lease has to be taken before a success can be recorded, and RecordUploadSuccess empties the
  // pointer once the outcome is stored. The server id given here is checked again at the end of
  // the test.
  std::unique_ptr<const UploadingReport> upload;
  ASSERT_EQ(db_->AcquireForUpload(uploaded, &upload, false), DatabaseStatus::kOk);
  ASSERT_EQ(db_->RecordUploadSuccess(&upload, "server-7"), DatabaseStatus::kOk);
  ASSERT_EQ(db_->SkipUpload(skipped, SkipReason::kUploadsOff), DatabaseStatus::kOk);
  // This lease must stay alive to the end of the test. Releasing it would turn the report pending,
  // and the kBusy expectations and the list of two pending reports below would no longer hold.
  std::unique_ptr<const UploadingReport> held;
  ASSERT_EQ(db_->AcquireForUpload(leased, &held, false), DatabaseStatus::kOk);

  // Both operations accept a pending report only. A leased one gives kBusy, because it may become
  // pending again, while a completed one gives kNotFound just like a UUID that was never
  // committed.
  struct Case {
    const char* name;
    UUID uuid;
    DatabaseStatus acquire;
    DatabaseStatus skip;
  } cases[] = {
      {"leased", leased, DatabaseStatus::kBusy, DatabaseStatus::kBusy},
      {"skipped", skipped, DatabaseStatus::kNotFound, DatabaseStatus::kNotFound},
      {"uploaded", uploaded, DatabaseStatus::kNotFound, DatabaseStatus::kNotFound},
      {"unknown", unknown, DatabaseStatus::kNotFound, DatabaseStatus::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<const UploadingReport> lease;
    EXPECT_EQ(db_->AcquireForUpload(c.uuid, &lease, false), c.acquire);
    EXPECT_FALSE(lease);
    EXPECT_EQ(db_->SkipUpload(c.uuid, SkipReason::kSendFailure), c.skip);
  }

  // A request is more lenient than a lease: it also accepts a skipped report and makes it pending
  // again. An uploaded one gets a status of its own, so that the caller can tell "done" from "no
  // such report".
  struct RequestCase {
    const char* name;
    UUID uuid;
    DatabaseStatus status;
  } requests[] = {
      {"leased", leased, DatabaseStatus::kBusy},
      {"uploaded", uploaded, DatabaseStatus::kAlreadyUploaded},
      {"unknown", unknown, DatabaseStatus::kNotFound},
      {"pending", pending, DatabaseStatus::kOk},
      {"skipped", skipped, DatabaseStatus::kOk},
  };
  int64_t requested_before =
      test::EnumerationCount(kCrashReportPendingHistogram, kPendingReasonBoundary, 1);
  for (const RequestCase& c : requests) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db_->RequestUserUpload(c.uuid), c.status);
  }
  // Only the last two requests succeed, so the count rises by exactly 2; refused requests leave no
  // sample.
  EXPECT_EQ(test::EnumerationCount(kCrashReportPendingHistogram, kPendingReasonBoundary, 1),
            requested_before + 2);

  ReportRecord record;
  ASSERT_EQ(db_->FindReport(skipped, &record), DatabaseStatus::kOk);
  EXPECT_TRUE(record.requested_by_user) << "a skipped report comes back on request";
  std::vector<ReportRecord> list = Pending();
  // The list follows the order of the records in the file. Commits were leased, skipped, uploaded,
  // pending; the first is held and the third completed, which leaves skipped before pending, and
  // being requested does not move a report.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].uuid, skipped);
  EXPECT_EQ(list[1].uuid, pending);

  ASSERT_EQ(db_->FindReport(uploaded, &record), DatabaseStatus::kOk);
  EXPECT_TRUE(record.uploaded);
  EXPECT_EQ(record.server_id, "server-7");
  EXPECT_EQ(record.attempt_count, 1);
  EXPECT_FALSE(record.requested_by_user);
  list = Completed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].uuid, uploaded);
}

TEST_F(CrashReportDatabaseTest, ReleasedLeaseRecordsAFailedAttempt) {
  UUID uuid = Commit();
  ASSERT_EQ(db_->RequestUserUpload(uuid), DatabaseStatus::kOk);
  int64_t failures_before =
      test::BooleanCount(kCrashUploadAttemptSuccessfulHistogram, false);
  int64_t now = time(nullptr);
  {
    // The block exists for its closing brace: the lease's destructor detaches it from the database
    // and calls RecordUploadOutcome with success false and an empty server id. No explicit call
    // reports the failed attempt.
    std::unique_ptr<const UploadingReport> lease;
    ASSERT_EQ(db_->AcquireForUpload(uuid, &lease, true), DatabaseStatus::kOk);
  }
  EXPECT_EQ(test::BooleanCount(kCrashUploadAttemptSuccessfulHistogram, false),
            failures_before + 1);
  ReportRecord record;
  ASSERT_EQ(db_->FindReport(uuid, &record), DatabaseStatus::kOk);
  EXPECT_FALSE(record.uploaded);
  EXPECT_EQ(record.attempt_count, 1);
  EXPECT_GE(record.last_attempt_time, now);
  // A failed attempt must not lose the user's request, or the report would fall back under the
  // ordinary upload rules. A recorded success clears the flag, as checked further down.
  EXPECT_TRUE(record.requested_by_user) << "the lease's copy of the flag is kept";
  ASSERT_EQ(Pending().size(), 1u);

  // The attempt time went to the settings file too.
  int64_t stored = 0;
  ASSERT_TRUE(db_->GetSettingsObject()->LastAttemptTime(&stored));
  EXPECT_EQ(stored, record.last_attempt_time);

  // Without metrics nothing is recorded; success completes the report.
  int64_t successes_before = test::BooleanCount(kCrashUploadAttemptSuccessfulHistogram, true);
  // The third argument of AcquireForUpload decides whether the outcome is counted. It is kept in
  // the lease, so the choice made here also governs RecordUploadSuccess.
  std::unique_ptr<const UploadingReport> lease;
  ASSERT_EQ(db_->AcquireForUpload(uuid, &lease, false), DatabaseStatus::kOk);
  ASSERT_EQ(db_->RecordUploadSuccess(&lease, "id-1"), DatabaseStatus::kOk);
  EXPECT_EQ(test::BooleanCount(kCrashUploadAttemptSuccessfulHistogram, true),
            successes_before);
  ASSERT_EQ(db_->FindReport(uuid, &record), DatabaseStatus::kOk);
  EXPECT_TRUE(record.uploaded);
  // One attempt came from the lease released above and one from this success. Attempts are counted
  // even when the lease carries no metrics.
  EXPECT_EQ(record.attempt_count, 2);
  EXPECT_FALSE(record.requested_by_user);
  EXPECT_EQ(record.server_id, "id-1");
}

TEST_F(CrashReportDatabaseTest, SkipRecordsItsReasonEvenForUnknownReports) {
  struct Case {
    SkipReason reason;
    bool known;
  } cases[] = {{SkipReason::kRateLimited, true},
               {SkipReason::kPrepareFailure, false},
               {SkipReason::kDatabaseTrouble, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    UUID uuid;
    if (c.known) {
      uuid = Commit();
    } else {
      uuid.InitializeWithNew();
    }
    int32_t value = static_cast<int32_t>(c.reason);
    int64_t before = test::EnumerationCount(kCrashUploadSkippedHistogram, kSkipReasonBoundary,
                                            value);
    // The reason is counted before or regardless of the lookup: an unknown UUID returns kNotFound,
    // yet the histogram below still grows by 1. A caller that retries a skip would therefore count
    // it again.
    EXPECT_EQ(db_->SkipUpload(uuid, c.reason),
              c.known ? DatabaseStatus::kOk : DatabaseStatus::kNotFound);
    EXPECT_EQ(test::EnumerationCount(kCrashUploadSkippedHistogram, kSkipReasonBoundary, value),
              before + 1);
  }
}

TEST_F(CrashReportDatabaseTest, UnreadableDumpLeavesTheReportPendingForSkipUpload) {
  UUID uuid = Commit();
  {
    // Opened without sharing: the database's read open fails with a sharing violation.
    base::win::ScopedHandle exclusive(CreateFileW(DumpPath(uuid).c_str(), GENERIC_READ, 0,
                                                  nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(exclusive.is_valid());
    std::unique_ptr<const UploadingReport> lease;
    // The lease can't be built, since UploadingReport::Initialize returns false when the dump does
    // not open. The caller gets kFileError and no lease object, so nothing would later give the
    // report back; it must not be left marked as uploading.
    EXPECT_EQ(db_->AcquireForUpload(uuid, &lease, true), DatabaseStatus::kFileError);
    EXPECT_FALSE(lease);
  }
  ASSERT_EQ(Pending().size(), 1u) << "not stuck in the uploading state";
  // The exclusive handle closed with the block above, so the dump is readable again. Skipping is
  // the way out for a report that can't be prepared, and it moves to the completed list without an
  // upload.
  EXPECT_EQ(db_->SkipUpload(uuid, SkipReason::kDatabaseTrouble), DatabaseStatus::kOk);
  EXPECT_EQ(Completed().size(), 1u);
}

TEST_F(CrashReportDatabaseTest, DumpPathChecks) {
  UUID gone = Commit();
  UUID dir = Commit();
  ASSERT_TRUE(DeleteFileW(DumpPath(gone).c_str()));
  ASSERT_TRUE(DeleteFileW(DumpPath(dir).c_str()));
  // A directory at the dump's path separates "nothing there" from "there, but not a file". The
  // first gives kNotFound and the second kFileError, from each of the three operations alike.
  ASSERT_TRUE(CreateDirectoryW(DumpPath(dir).c_str(), nullptr));
  struct Case {
    const char* name;
    UUID uuid;
    DatabaseStatus status;
  } cases[] = {{"missing dump", gone, DatabaseStatus::kNotFound},
               {"dump is a directory", dir, DatabaseStatus::kFileError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportRecord record;
    EXPECT_EQ(db_->FindReport(c.uuid, &record), c.status);
    std::unique_ptr<const UploadingReport> lease;
    EXPECT_EQ(db_->AcquireForUpload(c.uuid, &lease, false), c.status);
    EXPECT_EQ(db_->SkipUpload(c.uuid, SkipReason::kUploadsOff), c.status);
  }
  // Both records are still in the metadata, but a report without a usable dump is left out of the
  // list, so an uploader does not pick up something it can't send.
  EXPECT_TRUE(Pending().empty());
}

TEST_F(CrashReportDatabaseTest, RemoveReportDeletesFilesAndRecord) {
  UUID keep = Commit();
  UUID remove = Commit("x", {{"a.txt", "1"}, {"b.txt", "2"}});
  EXPECT_EQ(db_->RemoveReport(remove), DatabaseStatus::kOk);
  EXPECT_FALSE(PathExists(DumpPath(remove)));
  EXPECT_FALSE(PathExists(AttachmentDir(remove)));
  EXPECT_EQ(db_->RemoveReport(remove), DatabaseStatus::kNotFound);
  std::vector<ReportRecord> list = Pending();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].uuid, keep);

  // A dump that can't be deleted: the record goes all the same.
  UUID stuck = Commit();
  ASSERT_TRUE(DeleteFileW(DumpPath(stuck).c_str()));
  // DeleteFile refuses a directory, which gives a dump that can't be removed without needing
  // special access rights.
  ASSERT_TRUE(CreateDirectoryW(DumpPath(stuck).c_str(), nullptr));
  kestrel_test::LogCapture log;
  // The status reports the file left behind, while the record is gone, as the next call's
  // kNotFound shows. Keeping the record would make each later removal run into the same obstacle.
  EXPECT_EQ(db_->RemoveReport(stuck), DatabaseStatus::kFileError);
  EXPECT_TRUE(log.Contains("DeleteFile " + WideToUTF8(DumpPath(stuck)))) << log.Text();
  EXPECT_EQ(db_->RemoveReport(stuck), DatabaseStatus::kNotFound);
}

// The names of the copies of damaged files kept in `dir` ("<name>.damaged-<time>").
std::vector<std::wstring> DamagedCopies(const std::wstring& dir, const std::wstring& name) {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW data;
  // The pattern ends in a wildcard because the suffix depends on the time of the copy. When
  // nothing matches, FindFirstFileW returns INVALID_HANDLE_VALUE and the result is simply empty;
  // there is then no handle to close.
  HANDLE find = FindFirstFileW((dir + L"\\" + name + L".damaged-*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return found;
  do {
    // cFileName holds the bare name, so the directory is put in front to give a path that can be
    // opened.
    found.push_back(dir + L"\\" + data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  std::sort(found.begin(), found.end());
  return found;
}

int64_t CreationTimeOf(const std::wstring& path) {
  base::win::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
  FILETIME created = {};
  EXPECT_TRUE(file.is_valid() && GetFileTime(file.get(), &created, nullptr, nullptr));
  // A FILETIME is two 32-bit halves counting 100-nanosecond steps since 1601. The high half is
  // widened before the shift, since shifting a 32-bit value by 32 is undefined. The result is in
  // Unix seconds, comparable with a record's creation_time.
  return FileTimeToUnixSeconds((uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime);
}

// A metadata file that can't be read is never written over: its bytes are kept
// beside it under a name with the time (which no clean-up deletes), and every report
// whose dump is still there is rebuilt, with the dump file's creation time, and
// uploads. A report that the damaged file still shows as uploaded stays completed;
// where nothing can tell, it is pending.
TEST_F(CrashReportDatabaseTest, DamagedMetadataIsKeptAsideAndEveryReportRebuilt) {
  UUID first = Commit();
  UUID second = Commit();
  UUID uploaded = Commit();
  std::unique_ptr<const UploadingReport> lease;
  ASSERT_EQ(db_->AcquireForUpload(uploaded, &lease, false), DatabaseStatus::kOk);
  ASSERT_EQ(db_->RecordUploadSuccess(&lease, "srv-1"), DatabaseStatus::kOk);
  const std::string good = MetadataBytes();
  // This pins the offsets used below: header 16, three records of 56, three times 42 bytes of
  // strings, and 5 more for "srv-1", whose NUL is already in the 42. That is 315 bytes, with no
  // string left over from the finished lease.
  ASSERT_EQ(good.size(), 16u + 3 * 56 + 3 * 42 + 5);
  auto with = [&](size_t offset, uint32_t value) {
    std::string s = good;
    memcpy(&s[offset], &value, 4);
    return s;
  };
  // Offsets 4, 0 and 8 hit the version, the magic and the record count. The count 76695845 times
  // 56 is 4294967320, which is 2^32 + 24, so a product kept in 32 bits would wrap to 24 and seem
  // to fit. The short header keeps 10 of 16 bytes, so no record is left to show that a report was
  // uploaded.
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
    bool upload_known;  // the damaged file still shows the uploaded report's record
  } cases[] = {
      {"version 2", with(4, 2), "unexpected header", true},
      {"bad magic", with(0, 0x12345678), "unexpected header", true},
      {"too many records", with(8, 76695845), "record size out of range", true},
      {"short header", good.substr(0, 10), "failed to read header", false},
      {"last byte not NUL", good.substr(0, good.size() - 1) + "Z", "bad string table", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(MetadataPath(), c.bytes));
    // Copies from earlier cases stay in the directory, so the new one is found by comparing the
    // lists before and after. Its name can't be foretold, as it contains the time.
    const std::vector<std::wstring> copies_before = DamagedCopies(base_, L"metadata");
    kestrel_test::LogCapture log;
    std::vector<ReportRecord> pending = Pending();
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    EXPECT_TRUE(log.Contains("readable record(s) and rebuilt 3 report(s) from their dump files"))
        << log.Text();

    // The damaged bytes, kept beside the metadata.
    std::vector<std::wstring> copies = DamagedCopies(base_, L"metadata");
    ASSERT_EQ(copies.size(), copies_before.size() + 1);
    std::wstring copy;
    for (const std::wstring& path : copies) {
      if (std::find(copies_before.begin(), copies_before.end(), path) == copies_before.end()) {
        copy = path;
      }
    }
    EXPECT_EQ(ReadFileBytes(copy).value_or(""), c.bytes);
    EXPECT_TRUE(log.Contains("kept it as " + WideToUTF8(copy))) << log.Text();

    std::vector<UUID> expected = {first, second};
    if (!c.upload_known) expected.push_back(uploaded);
    std::vector<UUID> got;
    for (const ReportRecord& r : pending) {
      got.push_back(r.uuid);
      EXPECT_EQ(r.file_path, DumpPath(r.uuid));
      // The damaged record is not the source of the time here: the expected value is read from the
      // dump file itself, which is the only thing sure to exist for a rebuilt report.
      EXPECT_EQ(r.creation_time, CreationTimeOf(r.file_path));
      EXPECT_FALSE(r.uploaded);
    }
    // Rebuilt reports do not come back in commit order, so both lists are sorted before they are
    // compared.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    std::vector<ReportRecord> completed = Completed();
    if (c.upload_known) {
      ASSERT_EQ(completed.size(), 1u);
      EXPECT_EQ(completed[0].uuid, uploaded);
      EXPECT_TRUE(completed[0].uploaded);
      EXPECT_EQ(completed[0].attempt_count, 1);
    } else {
      EXPECT_TRUE(completed.empty());
    }
    std::vector<MetadataEntry> entries;
    size_t damaged = 0;
    // Decoding the new file directly proves that the rebuild was written to disk and not merely
    // returned to the caller.
    ASSERT_TRUE(DecodeMetadataImage(MetadataBytes(), &entries, &damaged));
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(damaged, 0u);

    // Every older report uploads.
    for (const ReportRecord& r : pending) {
      // The same lease variable serves each round because RecordUploadSuccess resets it on
      // success. This leaves all three reports completed; the next case undoes that by writing its
      // own damaged bytes over the metadata.
      ASSERT_EQ(db_->AcquireForUpload(r.uuid, &lease, false), DatabaseStatus::kOk);
      EXPECT_EQ(db_->RecordUploadSuccess(&lease, "again"), DatabaseStatus::kOk);
    }
    EXPECT_TRUE(Pending().empty());
    EXPECT_EQ(Completed().size(), 3u);

    // The clean-up of stale files keeps the copy, even an old one, and every dump.
    ASSERT_TRUE(test::AgeFile(copy, 86400 * 30));
    // With a limit of 0 seconds, a dump without a record would count as stale at once. A return of
    // 0 therefore also shows that all three dumps have their records back.
    EXPECT_EQ(db_->CleanStaleFiles(0), 0);
    EXPECT_TRUE(PathExists(copy));
    for (const UUID& uuid : {first, second, uploaded}) EXPECT_TRUE(PathExists(DumpPath(uuid)));
  }
}

// A damaged metadata file that can't be kept aside (the disk is full) is not written
// over: the operation fails, and the recovery goes ahead once the copy can be made.
TEST_F(CrashReportDatabaseTest, DamagedMetadataThatCantBeKeptAsideIsLeftAlone) {
  UUID uuid = Commit();
  std::string damaged = MetadataBytes();
  // The version is a little-endian 32-bit number at offset 4, so changing this one byte turns 1
  // into 2.
  damaged[4] = 2;  // version 2
  ASSERT_TRUE(WriteFileBytes(MetadataPath(), damaged));
  {
    kestrel_test::LogCapture log;
    // The first argument is the write call that starts to fail, counted from 0, and -1 means that
    // all later ones fail as well. A count of 0 failing calls, used below, turns the injection off
    // again; it has to be reset before the recovery further down can write its copy.
    FailFileWritesForTesting(0, -1);
    std::vector<ReportRecord> list;
    // Listing and finding would normally not need to write, but on damaged metadata they must
    // first save a copy. They fail rather than return an empty list, which a caller could take for
    // a database without reports.
    EXPECT_EQ(db_->ListPendingReports(&list), DatabaseStatus::kDatabaseFailure);
    ReportRecord record;
    EXPECT_EQ(db_->FindReport(uuid, &record), DatabaseStatus::kDatabaseFailure);
    FailFileWritesForTesting(0, 0);
    EXPECT_TRUE(log.Contains("could not be kept aside; nothing is written over it"))
        << log.Text();
  }
  EXPECT_EQ(MetadataBytes(), damaged);
  EXPECT_TRUE(DamagedCopies(base_, L"metadata").empty());
  std::vector<ReportRecord> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].uuid, uuid);
  EXPECT_EQ(DamagedCopies(base_, L"metadata").size(), 1u);
}

// One damaged record costs nothing: the others are read, the file is kept aside, and
// the damaged record's report is rebuilt from its dump, so that neither a later
// commit nor the clean-up loses it.
TEST_F(CrashReportDatabaseTest, DamagedRecordIsRebuiltFromItsDumpAndTheOthersKept) {
  UUID first = Commit();
  UUID second = Commit();
  UUID third = Commit();
  const std::string good = MetadataBytes();
  // The string table begins at 16 + 168 = 184. Each report takes 42 bytes there, so record 1's
  // file name starts at 184 + 42 = 226.
  const size_t table = 16 + 3 * 56;
  auto with = [&](size_t offset, const void* bytes, size_t size) {
    std::string s = good;
    memcpy(&s[offset], bytes, size);
    return s;
  };
  // Record 1 starts at 16 + 56 = 72, so the state is at 116 and the file name index at 88. The
  // index 0xFFFFFF is 16777215, far past a table of 126 bytes.
  uint32_t state_9 = 9, index_past_end = 0xFFFFFF;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"name leaves the reports directory",
       [&] {
         std::string s = good;
         // The second file name, replaced by a relative path of the same length.
         std::string evil = "..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\evil.txt";
         // Forty characters is the length of a UUID plus ".dmp". Keeping that length leaves the
         // NUL and the other records' indexes in place, so only this name is wrong and not the
         // whole table.
         evil.resize(40, 'x');
         memcpy(&s[table + 42], evil.data(), 40);
         return s;
       }(),
       "invalid file name in record 1"},
      {"unknown state", with(16 + 56 + 44, &state_9, 4), "unknown report state 9 in record 1"},
      {"index past the table", with(16 + 56 + 16, &index_past_end, 4),
       "invalid string table index in record 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(MetadataPath(), c.bytes));
    const size_t copies_before = DamagedCopies(base_, L"metadata").size();
    kestrel_test::LogCapture log;
    std::vector<ReportRecord> pending = Pending();
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    EXPECT_TRUE(log.Contains("(1 damaged record(s)); kept it as ")) << log.Text();
    EXPECT_TRUE(log.Contains("kept 2 readable record(s) and rebuilt 1 report(s)")) << log.Text();
    EXPECT_EQ(DamagedCopies(base_, L"metadata").size(), copies_before + 1);
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].uuid, first);
    // The readable records keep their order and the rebuilt one goes to the end, which is why
    // third comes before second. Callers can't rely on commit order after a recovery.
    EXPECT_EQ(pending[1].uuid, third);
    EXPECT_EQ(pending[2].uuid, second);
    EXPECT_EQ(pending[2].file_path, DumpPath(second)) << "the name comes from the dump file";

    // A commit rewrites the whole list, so this checks that the recovered records were really
    // taken over and that the new one is appended behind them.
    UUID fourth = Commit();
    std::vector<MetadataEntry> entries;
    ASSERT_TRUE(DecodeMetadataImage(MetadataBytes(), &entries));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].uuid, first);
    EXPECT_EQ(entries[1].uuid, third);
    EXPECT_EQ(entries[2].uuid, second);
    EXPECT_EQ(entries[2].file_name, second.ToString() + ".dmp");
    EXPECT_EQ(entries[3].uuid, fourth);
    // The fourth report must go, dump included. The next case writes back metadata that knows
    // three reports, and a remaining fourth dump would be rebuilt too, making the log say 2
    // instead of 1.
    ASSERT_EQ(db_->RemoveReport(fourth), DatabaseStatus::kOk);
  }
}

// A metadata file beyond the read limit is never read nor replaced: every operation
// fails instead of writing an empty list over it.
TEST_F(CrashReportDatabaseTest, MetadataBeyondTheReadLimitIsLeftAlone) {
  UUID uuid = Commit();
  {
    base::win::ScopedHandle file(CreateFileW(MetadataPath().c_str(), GENERIC_WRITE, 0, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.is_valid());
    LARGE_INTEGER size;
    // One byte past 256 MiB, that is 268435457. Moving the pointer and setting the end of the file
    // grows it without writing any data. The handle is opened without sharing, so the block must
    // close it before the database can open the file.
    size.QuadPart = (int64_t{256} << 20) + 1;
    ASSERT_TRUE(SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file.get()));
  }
  auto size_now = [&] { return GetFileSize(MetadataPath()).value_or(0); };
  const uint64_t size_before = size_now();
  kestrel_test::LogCapture log;
  std::vector<ReportRecord> list;
  EXPECT_EQ(db_->ListPendingReports(&list), DatabaseStatus::kDatabaseFailure);
  EXPECT_TRUE(log.Contains("is larger than the read limit")) << log.Text();
  ReportRecord record;
  EXPECT_EQ(db_->FindReport(uuid, &record), DatabaseStatus::kDatabaseFailure);
  EXPECT_EQ(db_->SkipUpload(uuid, SkipReason::kUploadsOff), DatabaseStatus::kDatabaseFailure);
  EXPECT_EQ(db_->RemoveReport(uuid), DatabaseStatus::kDatabaseFailure);
  EXPECT_EQ(db_->RequestUserUpload(uuid), DatabaseStatus::kDatabaseFailure);
  std::unique_ptr<const UploadingReport> lease;
  EXPECT_EQ(db_->AcquireForUpload(uuid, &lease, false), DatabaseStatus::kDatabaseFailure);
  std::unique_ptr<ReportDraft> draft;
  // Preparing a draft still works, because it only creates a dump file and does not touch the
  // metadata. The failure comes with the commit, and the draft's files go with it.
  ASSERT_EQ(db_->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
  UUID lost;
  EXPECT_EQ(db_->FinishedWritingCrashReport(std::move(draft), &lost),
            DatabaseStatus::kDatabaseFailure);
  EXPECT_EQ(db_->CleanStaleFiles(0), 0) << "nothing removed";
  EXPECT_EQ(size_now(), size_before) << "nothing was written over it";
  EXPECT_TRUE(PathExists(DumpPath(uuid)));
}

TEST_F(CrashReportDatabaseTest, CleanStaleFiles) {
  // Three days in seconds. The ages set below stay an hour away from the limit on either side, so
  // the time the test itself takes can't tip a file over it.
  constexpr int64_t kTtl = 259200;
  UUID live = Commit();
  UUID lost = Commit("x", {{"a.txt", "1"}});
  ASSERT_TRUE(DeleteFileW(DumpPath(lost).c_str()));  // record without dump
  UUID young_orphan, old_orphan, old_orphan_with_attachment;
  young_orphan.InitializeWithNew();
  old_orphan.InitializeWithNew();
  old_orphan_with_attachment.InitializeWithNew();
  ASSERT_TRUE(WriteFileBytes(DumpPath(young_orphan), "young"));
  ASSERT_TRUE(WriteFileBytes(DumpPath(old_orphan), "old"));
  ASSERT_TRUE(WriteFileBytes(DumpPath(old_orphan_with_attachment), "old"));
  ASSERT_TRUE(CreateDirectoryW(AttachmentDir(old_orphan_with_attachment).c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(AttachmentDir(old_orphan_with_attachment) + L"\\f", "f"));
  // A file whose name is not a UUID may belong to someone else, so it must survive even at ten
  // times the limit. The same goes for the attachment directory with a foreign name, which is only
  // mentioned in the log.
  std::wstring not_uuid = base_ + L"\\reports\\notes.txt";
  ASSERT_TRUE(WriteFileBytes(not_uuid, "keep me"));
  std::wstring stray_attachments = base_ + L"\\attachments\\not-a-uuid";
  ASSERT_TRUE(CreateDirectoryW(stray_attachments.c_str(), nullptr));
  UUID attachment_only;
  attachment_only.InitializeWithNew();
  ASSERT_TRUE(CreateDirectoryW(AttachmentDir(attachment_only).c_str(), nullptr));

  ASSERT_TRUE(test::AgeFile(DumpPath(young_orphan), kTtl - 3600));
  ASSERT_TRUE(test::AgeFile(DumpPath(old_orphan), kTtl + 3600));
  ASSERT_TRUE(test::AgeFile(DumpPath(old_orphan_with_attachment), kTtl + 3600));
  ASSERT_TRUE(test::AgeFile(not_uuid, kTtl * 10));
  // The live report's dump is made thirty days old to show that age counts only for dumps without
  // a record.
  ASSERT_TRUE(test::AgeFile(DumpPath(live), kTtl * 10));

  kestrel_test::LogCapture log;
  // Two old orphans and one record without a dump.
  EXPECT_EQ(db_->CleanStaleFiles(kTtl), 3);
  EXPECT_TRUE(log.Contains("unexpected attachment dir name not-a-uuid")) << log.Text();
  EXPECT_TRUE(PathExists(DumpPath(young_orphan)));
  EXPECT_FALSE(PathExists(DumpPath(old_orphan)));
  EXPECT_FALSE(PathExists(DumpPath(old_orphan_with_attachment)));
  EXPECT_FALSE(PathExists(AttachmentDir(old_orphan_with_attachment)));
  EXPECT_FALSE(PathExists(AttachmentDir(lost)));
  // This directory was made a moment ago and is removed all the same: with no report of that UUID,
  // its age does not matter. It does not enter the returned count either, which is 3 for the two
  // old orphans and the one record without a dump.
  EXPECT_FALSE(PathExists(AttachmentDir(attachment_only)));
  EXPECT_TRUE(PathExists(not_uuid));
  EXPECT_TRUE(PathExists(stray_attachments));
  EXPECT_TRUE(PathExists(DumpPath(live)));
  std::vector<ReportRecord> list = Pending();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].uuid, live);
  EXPECT_EQ(db_->CleanStaleFiles(kTtl), 0) << "nothing left to do";
}

TEST_F(CrashReportDatabaseTest, FailedMetadataWriteKeepsThePreviousRecords) {
  UUID first = Commit();
  UUID second = Commit();
  const std::string before = MetadataBytes();
  // The rewrite is: the journal (write call 0) and its flush (1), then the new image
  // over the metadata (2), its end (3) and its flush (4); putting the old image back
  // takes the same three calls again (5, 6, 7).
  enum class Outcome { kUntouched, kRestored, kCompletedFromJournal };
  // A single failing call leaves the calls after it working, so the old image can be put back.
  // With -1 the way back fails as well, which is the one case where only the journal still holds
  // the records.
  struct Case {
    const char* name;
    int first_failing_call;
    int failing_calls;
    Outcome outcome;
    const char* message;
  } cases[] = {
      {"journal fails", 0, 1, Outcome::kUntouched, "failed to write the metadata journal"},
      {"journal flush fails", 1, 1, Outcome::kUntouched, "failed to write the metadata journal"},
      {"metadata fails", 2, 1, Outcome::kRestored, "failed to write the metadata"},
      {"its end fails", 3, 1, Outcome::kRestored, "failed to set the end of the metadata"},
      {"its flush fails", 4, 1, Outcome::kRestored, "failed to flush the metadata"},
      {"every write fails", 2, -1, Outcome::kCompletedFromJournal,
       "failed to restore the previous metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(MetadataPath(), before));
    std::unique_ptr<ReportDraft> draft;
    ASSERT_EQ(db_->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
    // The dump is written before the injection is switched on, so call 0 is the first write of the
    // commit itself, the journal.
    ASSERT_TRUE(draft->DumpWriter()->Write("dump", 4));
    UUID lost = draft->ReportId();
    kestrel_test::LogCapture log;
    FailFileWritesForTesting(c.first_failing_call, c.failing_calls);
    UUID uuid;
    DatabaseStatus status = db_->FinishedWritingCrashReport(std::move(draft), &uuid);
    FailFileWritesForTesting(0, 0);
    EXPECT_EQ(status, DatabaseStatus::kDatabaseFailure) << "the caller learns of the loss";
    EXPECT_FALSE(PathExists(DumpPath(lost))) << "no orphan is left behind";
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    std::vector<MetadataEntry> entries;
    switch (c.outcome) {
      case Outcome::kUntouched:
        EXPECT_FALSE(log.Contains("restored the previous metadata")) << log.Text();
        EXPECT_EQ(MetadataBytes(), before);
        // A journal must not outlast a write that was given up. If it did, the next operation
        // could finish the write and bring back a report the caller was told is lost.
        EXPECT_FALSE(PathExists(MetadataPath() + L".journal"));
        break;
      case Outcome::kRestored:
        EXPECT_TRUE(log.Contains("restored the previous metadata")) << log.Text();
        EXPECT_EQ(MetadataBytes(), before);
        EXPECT_FALSE(PathExists(MetadataPath() + L".journal"));
        break;
      case Outcome::kCompletedFromJournal: {
        // Neither the write nor the way back worked: the journal stays, and the next
        // operation finishes the write from it. The lost draft's record comes back
        // without its dump (listed nowhere, and removed by the clean-up).
        EXPECT_TRUE(PathExists(MetadataPath() + L".journal"));
        kestrel_test::LogCapture next;
        // Three records are in the file now, but the third has no dump and is not listed. That is
        // why the clean-up below returns 1: it removes just that record.
        EXPECT_EQ(Pending().size(), 2u);
        EXPECT_TRUE(next.Contains("completed an interrupted metadata write")) << next.Text();
        EXPECT_FALSE(PathExists(MetadataPath() + L".journal"));
        ASSERT_TRUE(DecodeMetadataImage(MetadataBytes(), &entries));
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[2].uuid, lost);
        EXPECT_EQ(db_->CleanStaleFiles(259200), 1);
        break;
      }
    }
    std::vector<ReportRecord> list = Pending();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].uuid, first);
    EXPECT_EQ(list[1].uuid, second);
  }

  // Other operations report the failure too (MutatingOperationsReportAFailedWrite),
  // and their change is undone rather than the whole file lost.
  ASSERT_TRUE(WriteFileBytes(MetadataPath(), before));
  // Call 2 is the new image, after the journal and its flush. Only that call fails, so the old
  // bytes return and the skipped report is still pending afterwards.
  FailFileWritesForTesting(2, 1);
  EXPECT_EQ(db_->SkipUpload(first, SkipReason::kUploadsOff), DatabaseStatus::kDatabaseFailure);
  FailFileWritesForTesting(0, 0);
  EXPECT_EQ(MetadataBytes(), before);
  EXPECT_EQ(Pending().size(), 2u);
}

// args: database, the write call to die at, "commit" or "remove" (with the UUID to
// remove). Runs the one operation and ends itself (exit code 77) right before that
// write call, as a writer killed between two steps of its rewrite.
int g_die_at_write = -1;
void DieAtWrite(int call) {
  // TerminateProcess ends the process without running destructors or exit handlers, so no draft is
  // cleaned up and no journal is settled on the way out. The exit code 77 tells the parent that
  // the process died here and not through an error return.
  if (call == g_die_at_write) TerminateProcess(GetCurrentProcess(), 77);
}
KESTREL_CHILD_MAIN(MetadataWriterKilledAt) {
  if (args.size() < 3) return 2;
  auto db = CrashReportDatabase::Create(args[0], false);
  if (!db) return 3;
  g_die_at_write = _wtoi(args[1].c_str());
  if (args[2] == L"commit") {
    std::unique_ptr<ReportDraft> draft;
    if (db->PrepareNewCrashReport(&draft) != DatabaseStatus::kOk) return 4;
    if (!draft->DumpWriter()->Write("dump", 4)) return 5;
    // Installed only after the dump has been written, so the call numbers count the commit's own
    // writes. The dump is complete on disk by then, which the parent checks for the cases that
    // keep the new record.
    SetFileWriteHookForTesting(&DieAtWrite);
    UUID uuid;
    (void)db->FinishedWritingCrashReport(std::move(draft), &uuid);
  } else {
    UUID uuid;
    if (args.size() != 4 || !uuid.InitializeFromString(WideToUTF8(args[3]))) return 6;
    SetFileWriteHookForTesting(&DieAtWrite);
    (void)db->RemoveReport(uuid);
  }
  return 8;  // the write call was never reached
}

// A writer that dies anywhere inside a rewrite leaves the old records or the new
// ones, never fewer, and never a file that has to be rebuilt: the next operation
// finds the old file, or completes the new one from the journal.
TEST_F(CrashReportDatabaseTest, WriterKilledBetweenTheStepsOfARewriteLosesNothing) {
  // The calls of a rewrite: journal (0) and its flush (1), the new image over the
  // metadata (2), its end (3), its flush (4).
  struct Case {
    const char* name;
    const wchar_t* operation;
    int die_at;
    bool new_records;  // else the old ones
    bool completed_from_journal;
  } cases[] = {
      {"commit, before the journal", L"commit", 0, false, false},
      {"commit, journal not flushed", L"commit", 1, true, true},
      {"commit, before the metadata", L"commit", 2, true, true},
      {"commit, before its end", L"commit", 3, true, false},
      {"commit, before its flush", L"commit", 4, true, false},
      {"remove, before the journal", L"remove", 0, false, false},
      {"remove, before the metadata", L"remove", 2, true, true},
      {"remove, new image shorter, end not set", L"remove", 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty file starts each case from no records. Dumps of earlier cases stay behind as
    // orphans, but an empty file is not a damaged one, so they are not rebuilt into reports.
    ASSERT_TRUE(WriteFileBytes(MetadataPath(), ""));
    std::vector<UUID> old_records;
    for (int i = 0; i < 3; ++i) old_records.push_back(Commit("dump " + std::to_string(i)));
    const size_t copies_before = DamagedCopies(base_, L"metadata").size();
    std::vector<std::wstring> args = {base_, std::to_wstring(c.die_at), c.operation};
    if (std::wstring(c.operation) == L"remove") args.push_back(old_records[0].ToWString());
    auto child = kestrel_test::SpawnChild("MetadataWriterKilledAt", args);
    ASSERT_TRUE(child);
    ASSERT_EQ(child->WaitForExit(30000), 77u);

    kestrel_test::LogCapture log;
    std::vector<CrashReportDatabase::RecordWithState> all;
    ASSERT_EQ(db_->ListAllReports(&all), DatabaseStatus::kOk);
    EXPECT_FALSE(PathExists(MetadataPath() + L".journal")) << "settled by the next operation";
    EXPECT_EQ(DamagedCopies(base_, L"metadata").size(), copies_before) << "nothing to rebuild";
    EXPECT_FALSE(log.Contains("could not be read in full")) << log.Text();
    std::vector<UUID> expected = old_records;
    // The child was told to remove old_records[0], so that is the one to drop from the
    // expectation. For a commit the new UUID is known only to the child, so the extra last row is
    // checked by its dump and then taken off.
    if (c.new_records && std::wstring(c.operation) == L"remove") expected.erase(expected.begin());
    std::vector<UUID> got;
    for (const auto& row : all) got.push_back(row.record.uuid);
    if (c.new_records && std::wstring(c.operation) == L"commit") {
      ASSERT_EQ(got.size(), 4u);
      EXPECT_TRUE(all[3].dump_exists) << "the killed writer's report is complete";
      got.pop_back();
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(log.Contains("completed an interrupted metadata write"), c.completed_from_journal)
        << log.Text();
    std::vector<MetadataEntry> entries;
    size_t damaged = 0;
    ASSERT_TRUE(DecodeMetadataImage(MetadataBytes(), &entries, &damaged));
    EXPECT_EQ(damaged, 0u);
    EXPECT_EQ(entries.size(), all.size());
  }
}

// What the next operation makes of a journal it finds: one that belongs to the
// metadata as it is completes the write; one cut short or damaged was never acted
// on; one older than the metadata (written since by a program without a journal)
// is dropped.
TEST_F(CrashReportDatabaseTest, JournalLeftByAnInterruptedWriteIsSettled) {
  // The remaining fields keep their defaults, and no dump files are written for these UUIDs. The
  // images are only about which records survive.
  auto entry = [](const UUID& uuid) {
    MetadataEntry e;
    e.uuid = uuid;
    e.file_name = uuid.ToString() + ".dmp";
    return e;
  };
  UUID a, b, c;
  a.InitializeWithNew();
  b.InitializeWithNew();
  c.InitializeWithNew();
  const std::string old_image = EncodeMetadataImage({entry(a)});
  const std::string new_image = EncodeMetadataImage({entry(a), entry(b)});
  const std::string other_image = EncodeMetadataImage({entry(c)});
  // The journal is made from both images: it carries the new one, and it is tied to the old one so
  // that it can be recognised as belonging to the metadata found beside it.
  const std::string journal = EncodeMetadataJournal(new_image, old_image);
  std::string flipped = journal;
  // Flipping one bit keeps the length right, so this damage can't be noticed by size as the
  // shortened journal can; the content has to be checked.
  flipped.back() ^= 0x20;
  // In the second case the first 92 bytes are new and the last 22 are from the 114-byte old image,
  // so the header already speaks of two records while the rest is missing. The journal must still
  // be accepted for such a mixture. In the last case the metadata matches neither image, and the
  // journal must not replace it.
  struct Case {
    const char* name;
    std::string metadata;
    std::string journal;
    std::vector<UUID> expected;
    const char* message;
  } cases[] = {
      {"write not begun", old_image, journal, {a, b}, "completed an interrupted metadata write"},
      {"cut inside the image", new_image.substr(0, 16 + 56 + 20) + old_image.substr(16 + 56 + 20),
       journal, {a, b}, "completed an interrupted metadata write"},
      {"write complete", new_image, journal, {a, b}, nullptr},
      {"journal cut short", old_image, journal.substr(0, journal.size() - 1), {a},
       "discarded an incomplete metadata journal"},
      {"journal damaged", old_image, flipped, {a}, "discarded an incomplete metadata journal"},
      {"metadata written since", other_image, journal, {c},
       "ignored a metadata journal older than the metadata"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(WriteFileBytes(MetadataPath(), k.metadata));
    ASSERT_TRUE(WriteFileBytes(MetadataPath() + L".journal", k.journal));
    kestrel_test::LogCapture log;
    std::vector<CrashReportDatabase::RecordWithState> all;
    // ListAllReports is used because it also returns records whose dump is missing; the pending
    // list would be empty for all of these cases.
    ASSERT_EQ(db_->ListAllReports(&all), DatabaseStatus::kOk);
    std::vector<UUID> got;
    for (const auto& row : all) got.push_back(row.record.uuid);
    EXPECT_EQ(got, k.expected);
    EXPECT_FALSE(PathExists(MetadataPath() + L".journal"));
    if (k.message) {
      EXPECT_TRUE(log.Contains(k.message)) << log.Text();
    }
    EXPECT_FALSE(log.Contains("could not be read in full")) << log.Text();
    EXPECT_TRUE(DamagedCopies(base_, L"metadata").empty());
  }
}

// Every operation that changes the metadata learns when its change did not reach the
// disk: the call returns kDatabaseFailure, the file still decodes to the records it
// held before, and the same call succeeds once writes work again.
TEST_F(CrashReportDatabaseTest, MutatingOperationsReportAFailedWrite) {
  // The settings file exists first, so that the outcome's settings update is always
  // exactly two write calls (record and end of file) ahead of the metadata's.
  ASSERT_NE(db_->GetSettingsObject(), nullptr);
  // The metadata rewrite is journal, its flush, the new image, its end, its flush:
  // fail the new image.
  constexpr int kRecordsWrite = 2;
  // Recording an outcome updates the settings first, which takes two write calls, so the new image
  // is call 2 + 2 = 4.
  constexpr int kRecordsWriteAfterSettings = 4;
  // The lambdas below capture these by reference, so setup, both runs of the operation and the
  // final check work on the same report, draft and lease. Each case overwrites what the one before
  // left in them.
  UUID uuid;
  std::unique_ptr<ReportDraft> draft;
  std::unique_ptr<const UploadingReport> lease;
  // The operation runs twice, once with the failing write and once without, so it must be
  // repeatable from the state a failure leaves. The number tells which write call holds the new
  // image for that operation.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<DatabaseStatus()> operation;
    int failing_call;
    std::function<void()> after_retry;
  } cases[] = {
      {"FinishedWritingCrashReport",
       [&] {
         ASSERT_EQ(db_->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
         ASSERT_TRUE(draft->DumpWriter()->Write("d", 1));
       },
       [&] {
         // A failed commit destroys the draft; the retry commits a new one.
         if (!draft) {
           EXPECT_EQ(db_->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
         }
         return db_->FinishedWritingCrashReport(std::move(draft), &uuid);
       },
       kRecordsWrite, [&] { EXPECT_EQ(Pending().size(), 1u); }},
      {"AcquireForUpload", [&] { uuid = Commit(); },
       [&] { return db_->AcquireForUpload(uuid, &lease, false); }, kRecordsWrite,
       [&] {
         ASSERT_TRUE(lease);
         EXPECT_TRUE(Pending().empty());
         // Giving the lease back here matters: the loop below treats a non-null lease as "a report
         // is legitimately leased", and a leftover one would weaken that check for later cases.
         lease.reset();
       }},
      {"RecordUploadSuccess",
       [&] {
         uuid = Commit();
         ASSERT_EQ(db_->AcquireForUpload(uuid, &lease, false), DatabaseStatus::kOk);
       },
       [&] {
         // On kDatabaseFailure, RecordUploadSuccess looks the report up. If the success is not
         // stored, it attaches the database to the lease again and leaves the pointer with the
         // caller, which makes the retry possible. If only the settings failed, the lease is
         // settled and reset.
         DatabaseStatus status = db_->RecordUploadSuccess(&lease, "srv");
         EXPECT_EQ(status == DatabaseStatus::kDatabaseFailure, lease != nullptr)
             << "the lease stays with the caller exactly when the success was not stored";
         return status;
       },
       kRecordsWriteAfterSettings,
       [&] {
         ReportRecord record;
         ASSERT_EQ(db_->FindReport(uuid, &record), DatabaseStatus::kOk);
         EXPECT_TRUE(record.uploaded);
         EXPECT_EQ(record.server_id, "srv");
         // Still 1 after two calls: the first one's increment was undone together with the rest of
         // its rewrite.
         EXPECT_EQ(record.attempt_count, 1);
       }},
      {"SkipUpload", [&] { uuid = Commit(); },
       [&] { return db_->SkipUpload(uuid, SkipReason::kUploadsOff); }, kRecordsWrite,
       [&] { EXPECT_EQ(Completed().size(), 1u); }},
      {"RequestUserUpload",
       [&] {
         uuid = Commit();
         ASSERT_EQ(db_->SkipUpload(uuid, SkipReason::kUploadsOff), DatabaseStatus::kOk);
       },
       [&] { return db_->RequestUserUpload(uuid); }, kRecordsWrite,
       [&] {
         ASSERT_EQ(Pending().size(), 1u);
         EXPECT_TRUE(Pending()[0].requested_by_user);
       }},
      {"RemoveReport",
       [&] {
         Commit();  // so that the rewrite still has records to write
         uuid = Commit();
       },
       [&] { return db_->RemoveReport(uuid); },
       kRecordsWrite, [&] { EXPECT_FALSE(PathExists(DumpPath(uuid))); }},
      {"CleanStaleFiles",
       [&] {
         uuid = Commit();
         Commit();  // so that the rewrite still has records to write
         ASSERT_TRUE(DeleteFileW(DumpPath(uuid).c_str()));
       },
       [&] {
         // The one removal is the record's: a failed write leaves nothing removed.
         int removed = db_->CleanStaleFiles(259200);
         // CleanStaleFiles returns a count and no status, so 0 is translated into a failure to fit
         // the common signature. This works only because setup leaves exactly one thing to remove.
         if (removed == 0) return DatabaseStatus::kDatabaseFailure;
         EXPECT_EQ(removed, 1);
         return DatabaseStatus::kOk;
       },
       kRecordsWrite, [&] { EXPECT_EQ(Pending().size(), 1u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(MetadataPath(), ""));
    c.setup();
    const std::string before = MetadataBytes();
    std::vector<MetadataEntry> before_entries;
    ASSERT_TRUE(DecodeMetadataImage(before, &before_entries));
    {
      kestrel_test::LogCapture log;
      FailFileWritesForTesting(c.failing_call, 1);
      DatabaseStatus status = c.operation();
      FailFileWritesForTesting(0, 0);
      EXPECT_EQ(status, DatabaseStatus::kDatabaseFailure);
      EXPECT_TRUE(log.Contains("failed to write the metadata")) << log.Text();
      EXPECT_TRUE(log.Contains("restored the previous metadata")) << log.Text();
    }
    std::vector<MetadataEntry> after;
    ASSERT_TRUE(DecodeMetadataImage(MetadataBytes(), &after));
    EXPECT_EQ(MetadataBytes(), before) << "the previous records are back";
    EXPECT_EQ(after.size(), before_entries.size());
    // In the RecordUploadSuccess case the caller still holds the lease after the failure, and an
    // uploading record is then correct. In the others such a record would be stuck without an
    // owner.
    if (!lease) {
      // Nothing is leased: a failed lease or commit left the report as it was.
      for (const MetadataEntry& entry : after) {
        EXPECT_NE(entry.state, ReportState::kUploading);
      }
    }
    EXPECT_EQ(c.operation(), DatabaseStatus::kOk) << "the retry";
    c.after_retry();
    std::vector<CrashReportDatabase::RecordWithState> all;
    ASSERT_EQ(db_->ListAllReports(&all), DatabaseStatus::kOk);
    // Removes the reports with their dumps so that the next case starts clean, including the
    // CleanStaleFiles case, which counts removals.
    for (const auto& row : all) (void)db_->RemoveReport(row.record.uuid);
  }
}

// What a reader that knows only the base fields of version 1 makes of the file the
// product writes: every record, with every base field, although the file carries the
// lease extension (attribute bit 2, the index at offset 52 and a third string).
TEST_F(CrashReportDatabaseTest, BaseFormatReaderDecodesEveryRecordOfTheExtendedFile) {
  UUID requested = Commit("a");
  UUID uploaded = Commit("bb");
  UUID leased = Commit("ccc");
  ASSERT_EQ(db_->SkipUpload(requested, SkipReason::kUploadsOff), DatabaseStatus::kOk);
  ASSERT_EQ(db_->RequestUserUpload(requested), DatabaseStatus::kOk);
  std::unique_ptr<const UploadingReport> lease;
  ASSERT_EQ(db_->AcquireForUpload(uploaded, &lease, false), DatabaseStatus::kOk);
  ASSERT_EQ(db_->RecordUploadSuccess(&lease, "srv-42"), DatabaseStatus::kOk);
  ASSERT_EQ(db_->AcquireForUpload(leased, &lease, false), DatabaseStatus::kOk);

  const std::string bytes = MetadataBytes();
  // The extension is there: the leased record has bit 2 and an index past the two
  // strings of the three records.
  const size_t leased_record = 16 + 2 * 56;
  EXPECT_EQ(bytes[leased_record + 48] & 4, 4);
  EXPECT_GE(ReadAt<uint32_t>(bytes, leased_record + 52), 3u * 42 + 6);

  std::vector<test::BaseMetadataRecord> base_records;
  std::string error;
  ASSERT_TRUE(test::ReadBaseMetadata(bytes, &base_records, &error)) << error;
  std::vector<CrashReportDatabase::RecordWithState> all;
  ASSERT_EQ(db_->ListAllReports(&all), DatabaseStatus::kOk);
  ASSERT_EQ(base_records.size(), 3u);
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const test::BaseMetadataRecord& base = base_records[i];
    // The two readers are independent, so agreement on each field shows that the additions did not
    // move or change a base field. The lease data itself has no counterpart in the base record and
    // is not compared.
    const ReportRecord& product = all[i].record;
    EXPECT_EQ(memcmp(base.uuid, &product.uuid, 16), 0);
    EXPECT_EQ(base.file_name, product.uuid.ToString() + ".dmp");
    EXPECT_EQ(base.server_id, product.server_id);
    EXPECT_EQ(base.creation_time, product.creation_time);
    EXPECT_EQ(base.last_attempt_time, product.last_attempt_time);
    EXPECT_EQ(base.attempt_count, product.attempt_count);
    EXPECT_EQ(base.state, static_cast<uint32_t>(all[i].state));
    EXPECT_EQ(base.uploaded, product.uploaded);
    EXPECT_EQ(base.requested_by_user, product.requested_by_user);
  }
  EXPECT_TRUE(base_records[0].requested_by_user);
  EXPECT_EQ(base_records[1].server_id, "srv-42");
  EXPECT_TRUE(base_records[1].uploaded);
  EXPECT_EQ(base_records[2].state, 1u) << "leased";
}

// The place of a virtual function in the table, from a pointer to it. MinGW's C++ ABI
// (the Itanium one) represents such a pointer as 1 + the byte offset of the entry;
// it gives the destructor two entries (complete and deleting), so the operation in
// place N of the interface's order is entry N + 1.
template <typename Member>
size_t TableEntryOf(Member member) {
  // The second word is the adjustment of the object pointer, which is zero for a class with a
  // single base chain. Another ABI with a different size stops the build here instead of giving
  // wrong numbers.
  static_assert(sizeof(Member) == 2 * sizeof(uintptr_t));
  uintptr_t raw[2];
  memcpy(raw, &member, sizeof(raw));
  EXPECT_EQ(raw[0] & 1, 1u) << "not virtual";
  EXPECT_EQ(raw[1], 0u) << "no adjustment of this expected";
  // On a 64-bit build GetSettingsObject is entry 2, at byte 16, and is stored as 17; taking off 1
  // and dividing by 8 gives 2 again. The low bit marks a virtual function, as a plain function's
  // address would be even.
  return (raw[0] - 1) / sizeof(void*);
}

// C++ lets a protected member's address be formed only through the derived class's own name. This
// class exists for that access alone, and no object of it is created.
class TableOrderPeek : public CrashReportDatabase {
 public:
  static auto RecordUploadOutcomeMember() { return &TableOrderPeek::RecordUploadOutcome; }
};

// The interface's operations keep their places in the table: destructor, then
// GetSettingsObject 1 .. RecordUploadOutcome 13, and what was added later after them.
TEST(CrashReportDatabaseInterfaceTest, OperationsKeepTheirPlacesInTheTable) {
  struct Case {
    const char* name;
    size_t entry;
    size_t place;
  } cases[] = {
      {"GetSettingsObject", TableEntryOf(&CrashReportDatabase::GetSettingsObject), 1},
      {"PrepareNewCrashReport", TableEntryOf(&CrashReportDatabase::PrepareNewCrashReport), 2},
      {"FinishedWritingCrashReport",
       TableEntryOf(&CrashReportDatabase::FinishedWritingCrashReport), 3},
      {"FindReport", TableEntryOf(&CrashReportDatabase::FindReport), 4},
      {"ListPendingReports", TableEntryOf(&CrashReportDatabase::ListPendingReports), 5},
      {"ListCompletedReports", TableEntryOf(&CrashReportDatabase::ListCompletedReports), 6},
      {"AcquireForUpload", TableEntryOf(&CrashReportDatabase::AcquireForUpload), 7},
      {"SkipUpload", TableEntryOf(&CrashReportDatabase::SkipUpload), 8},
      {"RemoveReport", TableEntryOf(&CrashReportDatabase::RemoveReport), 9},
      {"RequestUserUpload", TableEntryOf(&CrashReportDatabase::RequestUserUpload), 10},
      {"CleanStaleFiles", TableEntryOf(&CrashReportDatabase::CleanStaleFiles), 11},
      {"BaseDirectory", TableEntryOf(&CrashReportDatabase::BaseDirectory), 12},
      {"RecordUploadOutcome", TableEntryOf(TableOrderPeek::RecordUploadOutcomeMember()), 13},
      {"ListAllReports", TableEntryOf(&CrashReportDatabase::ListAllReports), 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry, c.place + 1);
  }
}

// Takes the upload lease of report args[1] in the database args[0] and ends without
// giving it back, as a handler that is killed or crashes during an upload.
KESTREL_CHILD_MAIN(LeaseTakerThatDies) {
  // Each failure has its own small exit code, so that the parent's check for 7 also shows how far
  // the child got when it did not get to the lease.
  if (args.size() != 2) return 2;
  auto db = CrashReportDatabase::Create(args[0], false);
  UUID uuid;
  if (!db || !uuid.InitializeFromString(WideToUTF8(args[1]))) return 3;
  std::unique_ptr<const UploadingReport> lease;
  if (db->AcquireForUpload(uuid, &lease, false) != DatabaseStatus::kOk) return 4;
  // No destructor runs: the lease stays on disk.
  ExitProcess(7);
}

uint64_t OwnCreationTime() {
  FILETIME creation, exit, kernel, user;
  // All four times have to be asked for, though only the creation time is used. It stays a raw
  // 64-bit FILETIME value, the form in which a lease owner stores it, and is not converted to Unix
  // seconds.
  EXPECT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
  return (uint64_t{creation.dwHighDateTime} << 32) | creation.dwLowDateTime;
}

// A lease records its holder; a lease whose holder is gone (or is another process
// that got the same id), that names no holder, or that is older than the limit, is
// pending again at once. A lease that holds is busy, and pruning counts it without
// removing it.
TEST_F(CrashReportDatabaseTest, StrandedLeasesArePendingAgain) {
  const int64_t now = time(nullptr);
  const uint32_t pid = GetCurrentProcessId();
  const uint64_t created = OwnCreationTime();
  // A process id alone does not identify a holder, because Windows reuses ids; the creation time
  // settles it. The "reused" case names this running process but with a creation time 100
  // nanoseconds off. The two limit cases name it correctly and lie 60 seconds outside the limit on
  // either side, so only the time can end them.
  struct Case {
    const char* name;
    bool leased_by_child;  // else the lease below is written into the file
    bool has_owner;
    LeaseOwner owner;
    bool pending_again;
    const char* reason;
  } cases[] = {
      {"holder ended", true, false, {}, true, "its holder no longer runs"},
      {"process id reused", false, true, {pid, created - 1, now}, true,
       "its holder no longer runs"},
      {"older than the limit", false, true,
       {pid, created, now - CrashReportDatabaseWin::kUploadLeaseLimitSeconds - 60}, true,
       "it is older than the lease limit"},
      {"far in the future", false, true,
       {pid, created, now + CrashReportDatabaseWin::kUploadLeaseLimitSeconds + 60}, true,
       "it was taken too far in the future"},
      {"written without a holder", false, false, {}, true, "it names no holder"},
      {"holder runs", false, true, {pid, created, now}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(MetadataPath(), ""));
    UUID other = Commit();
    UUID uuid = Commit();
    if (c.leased_by_child) {
      auto child = kestrel_test::SpawnChild("LeaseTakerThatDies", {base_, uuid.ToWString()});
      ASSERT_TRUE(child);
      ASSERT_EQ(child->WaitForExit(30000), 7u);
      // What the child left: the report leased to it, by its id and creation time.
      std::vector<MetadataEntry> entries;
      ASSERT_TRUE(DecodeMetadataImage(MetadataBytes(), &entries));
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[1].state, ReportState::kUploading);
      ASSERT_TRUE(entries[1].has_lease_owner);
      EXPECT_EQ(entries[1].lease_owner.process_id, child->pid());
      EXPECT_NE(entries[1].lease_owner.process_creation_time, 0u);
      EXPECT_LE(std::abs(entries[1].lease_owner.lease_time - now), 60);
    } else {
      std::vector<MetadataEntry> entries;
      ASSERT_TRUE(DecodeMetadataImage(MetadataBytes(), &entries));
      ASSERT_EQ(entries.size(), 2u);
      // Entry 1 is the second commit, the report under test. Editing the decoded entry and
      // encoding it again gives a well-formed file that differs only in its lease, so no repair
      // gets mixed into the result.
      entries[1].state = ReportState::kUploading;
      entries[1].has_lease_owner = c.has_owner;
      entries[1].lease_owner = c.owner;
      ASSERT_TRUE(WriteFileBytes(MetadataPath(), EncodeMetadataImage(entries)));
    }
    const std::string leased_bytes = MetadataBytes();
    kestrel_test::LogCapture log;
    std::vector<ReportRecord> pending = Pending();
    EXPECT_EQ(pending.size(), c.pending_again ? 2u : 1u);
    // The lease is treated as over only in the answer to the caller. The file changes with the
    // next operation that has something to write, such as the new lease taken below.
    EXPECT_EQ(MetadataBytes(), leased_bytes) << "recovery alone writes nothing";
    std::unique_ptr<const UploadingReport> lease;
    if (c.pending_again) {
      EXPECT_TRUE(log.Contains("upload lease of " + uuid.ToString() + " is over (" + c.reason))
          << log.Text();
      ASSERT_EQ(db_->AcquireForUpload(uuid, &lease, false), DatabaseStatus::kOk);
      ASSERT_EQ(db_->RecordUploadSuccess(&lease, "once"), DatabaseStatus::kOk);
      ReportRecord record;
      ASSERT_EQ(db_->FindReport(uuid, &record), DatabaseStatus::kOk);
      EXPECT_TRUE(record.uploaded);
      // The abandoned lease does not count as an attempt; only the upload just recorded does. A
      // released lease, in contrast, does add one.
      EXPECT_EQ(record.attempt_count, 1);
    } else {
      // The recorded holder is this very process, and it runs, so the lease holds even against the
      // process itself although no lease object exists here.
      EXPECT_EQ(db_->AcquireForUpload(uuid, &lease, false), DatabaseStatus::kBusy);
      // Pruning sees the leased report (the size rule counts it) but leaves it to its
      // uploader: a rule that prunes everything removes only the other one.
      std::vector<CrashReportDatabase::RecordWithState> all;
      ASSERT_EQ(db_->ListAllReports(&all), DatabaseStatus::kOk);
      ASSERT_EQ(all.size(), 2u);
      EXPECT_EQ(all[1].state, ReportState::kUploading);
      AgePruneRule everything(now + 86400);
      EXPECT_EQ(PruneCrashReportDatabase(db_.get(), &everything), 1u);
      ReportRecord record;
      EXPECT_EQ(db_->FindReport(other, &record), DatabaseStatus::kNotFound);
      EXPECT_EQ(db_->FindReport(uuid, &record), DatabaseStatus::kOk);
    }
  }
}

// Holds the metadata lock of the database in args[0] forever: signals the event
// named args[1] from inside an operation and then sleeps until it is killed.
std::wstring g_lock_event_name;
void SignalAndHang(const std::wstring&) {
  // The event name comes from a global, because the hook's only argument is a string that it does
  // not use. The child must fill the global before it installs the hook. Sleeping without end
  // keeps the lock held until the parent kills the process.
  base::win::ScopedHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, g_lock_event_name.c_str()));
  if (event.is_valid()) SetEvent(event.get());
  Sleep(INFINITE);
}
KESTREL_CHILD_MAIN(MetadataLockHolder) {
  if (args.size() != 2) return 2;
  g_lock_event_name = args[1];
  auto db = CrashReportDatabase::Create(args[0], false);
  if (!db) return 3;
  // Installed after Create, so the listing that follows is what runs into the hook. That call does
  // not return; the exit code 4 would mean that the hook was not reached.
  CrashReportDatabaseWin::SetLockHeldHookForTesting(&SignalAndHang);
  std::vector<ReportRecord> list;
  (void)db->ListPendingReports(&list);
  return 4;
}

// Lists the pending reports of args[0]; exits with their number.
KESTREL_CHILD_MAIN(PendingLister) {
  // Errors use 200 and up, so they can't be confused with a count as long as a test has fewer
  // reports than that.
  if (args.size() != 1) return 200;
  auto db = CrashReportDatabase::Create(args[0], false);
  if (!db) return 201;
  std::vector<ReportRecord> list;
  if (db->ListPendingReports(&list) != DatabaseStatus::kOk) return 202;
  return static_cast<int>(list.size());
}

TEST_F(CrashReportDatabaseTest, KilledLockHolderDoesNotLeaveTheDatabaseLocked) {
  Commit();
  Commit();
  // The process id keeps two test runs in the same session from sharing an event, which would let
  // one run go on before its own child holds the lock.
  std::wstring event_name = L"Local\\faultbay_lock_test_" + std::to_wstring(GetCurrentProcessId());
  base::win::ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(event.is_valid());
  auto holder = kestrel_test::SpawnChild("MetadataLockHolder", {base_, event_name});
  ASSERT_TRUE(holder);
  // The lister may only start once the holder really has the lock. Without this wait it could
  // finish first, and the check that it blocks would fail by chance.
  ASSERT_EQ(WaitForSingleObject(event.get(), 30000), WAIT_OBJECT_0);

  // While the holder lives, another process waits for the lock.
  auto lister = kestrel_test::SpawnChild("PendingLister", {base_});
  ASSERT_TRUE(lister);
  // WaitForExit gives nullopt when the time runs out, which is the wanted result here: after 1.5
  // seconds the lister is still waiting. It goes on waiting and is checked again once the holder
  // is dead.
  EXPECT_EQ(lister->WaitForExit(1500), std::nullopt) << "the lock did not hold";

  holder->Terminate(1);
  EXPECT_EQ(holder->WaitForExit(10000), 1u);
  // The exit code is the number of pending reports, so 2 shows both that the lock came free and
  // that the list was read in full.
  EXPECT_EQ(lister->WaitForExit(20000), 2u) << "the dead holder's lock was released";
  EXPECT_EQ(Pending().size(), 2u);
}

}  // namespace
}  // namespace faultbay

namespace faultbay {
namespace {

TEST(ReportMetricsTest, HistogramKindsAndRanges) {
  // Other tests of this executable record into the same process-wide histograms, so
  // each count is compared with its value before this test's own sample.
  auto record = [] {
    RecordReportPending(PendingReason::kNewReport);
    RecordReportSize(12345);
    RecordUploadAttempt(true);
    RecordUploadSkipped(SkipReason::kPrepareFailure);
  };
  record();  // the recording functions create the histograms they need
  // The expected shapes belong to the recorded metrics and must not drift. For the two linear
  // histograms the maximum is the number of reasons and there is one bucket more, 7 and 8 for the
  // skip reasons. The last column is the sample that the lambda above adds to each.
  struct Case {
    const char* name;
    base::HistogramType type;
    int32_t minimum, maximum;
    uint32_t buckets;
    int32_t value;
  } cases[] = {
      {kCrashReportPendingHistogram, base::LINEAR_HISTOGRAM, 1, 2, 3, 0},
      // The minimum of 0 is normalised to 1.
      {kCrashReportSizeHistogram, base::HISTOGRAM, 1, 20971520, 50, 12345},
      {kCrashUploadAttemptSuccessfulHistogram, base::BOOLEAN_HISTOGRAM, 1, 2, 3, 1},
      {kCrashUploadSkippedHistogram, base::LINEAR_HISTOGRAM, 1, 7, 8, 5},
  };
  std::vector<base::HistogramBase*> histograms;
  std::vector<int64_t> before;
  for (const Case& c : cases) {
    base::HistogramBase* histogram = base::HistogramRegistry::FindHistogram(c.name);
    histograms.push_back(histogram);
    // A missing histogram gives 0 here and is reported in the loop below, where the case's name is
    // in the trace.
    before.push_back(histogram ? histogram->SnapshotSamples().GetCount(c.value) : 0);
  }
  record();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_NE(histograms[i], nullptr);
    EXPECT_EQ(histograms[i]->histogram_name(), c.name);
    EXPECT_EQ(histograms[i]->GetHistogramType(), c.type);
    // Checks the range and bucket count the histogram was created with. A later creation under the
    // same name but with other arguments would not match the existing one.
    EXPECT_TRUE(histograms[i]->HasConstructionArguments(c.minimum, c.maximum, c.buckets));
    EXPECT_EQ(histograms[i]->SnapshotSamples().GetCount(c.value), before[i] + 1);
  }
}

}  // namespace
}  // namespace faultbay
