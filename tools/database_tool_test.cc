#include "tools/database_tool.h"

#include <sstream>

#include <gtest/gtest.h>

#include "faultbay/client/crash_report_database.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/client/test/database_test_util.h"
#include "faultbay/handler/test/handler_test_util_win.h"
#include "faultbay/client/settings.h"
#include "faultbay/util/file_io_win.h"
#include "faultbay/util/file_writer_win.h"
#include "test/child_process.h"
#include "test/log_capture.h"

namespace faultbay::tools {
namespace {

// Members are destroyed in reverse order of declaration, so the database object goes before the
// temporary directory it lives in.
class DatabaseToolTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    // The database sits one level below the temporary directory, which leaves the directory itself
    // as an existing folder that isn't a database; the bad input test relies on that.
    base_ = temp_.path() + L"\\db";
    db_ = CrashReportDatabase::Create(base_, true);
    ASSERT_TRUE(db_);
  }

  // Adds a pending report whose dump is `dump`, so the string's length is the size the tool
  // prints. The checks are EXPECT because googletest's ASSERT macros can't be used in a function
  // that returns a value.
  UUID Commit(const std::string& dump) {
    std::unique_ptr<ReportDraft> draft;
    EXPECT_EQ(db_->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
    EXPECT_TRUE(draft->DumpWriter()->Write(dump.data(), dump.size()));
    UUID uuid;
    EXPECT_EQ(db_->FinishedWritingCrashReport(std::move(draft), &uuid), DatabaseStatus::kOk);
    return uuid;
  }

  // Puts a program name in front, as RunDatabaseTool expects at element 0, and clears both
  // streams, so out_ and err_ hold the text of the latest run alone.
  int Run(std::vector<std::wstring> args) {
    args.insert(args.begin(), L"faultbay_database_tool.exe");
    out_.str("");
    err_.str("");
    return RunDatabaseTool(args, out_, err_);
  }

  kestrel_test::ScopedTempDir temp_;
  std::wstring base_;
  std::unique_ptr<CrashReportDatabase> db_;
  std::ostringstream out_, err_;
};

// Brings four reports into four different conditions, with dump sizes 5, 7, 1 and 2 so that each
// row can be told by its size. The uploaded and the skipped one both count as completed, hence
// "Completed reports (2)".
TEST_F(DatabaseToolTest, ListShowsEveryStateInTables) {
  UUID pending = Commit("12345");
  UUID uploaded = Commit("1234567");
  UUID skipped = Commit("1");
  UUID leased = Commit("12");
  std::unique_ptr<const UploadingReport> lease;
  ASSERT_EQ(db_->AcquireForUpload(uploaded, &lease, false), DatabaseStatus::kOk);
  ASSERT_EQ(db_->RecordUploadSuccess(&lease, "srv-abc"), DatabaseStatus::kOk);
  ASSERT_EQ(db_->SkipUpload(skipped, SkipReason::kUploadsOff), DatabaseStatus::kOk);
  // This lease is kept while the tool runs, which holds the report in the uploading state for the
  // listing.
  ASSERT_EQ(db_->AcquireForUpload(leased, &lease, false), DatabaseStatus::kOk);

  ASSERT_EQ(Run({L"--database=" + base_, L"list"}), kToolOk) << err_.str();
  std::string out = out_.str();
  SCOPED_TRACE(out);
  EXPECT_NE(out.find("Pending reports (1)"), std::string::npos);
  EXPECT_NE(out.find("Being uploaded (1)"), std::string::npos);
  EXPECT_NE(out.find("Completed reports (2)"), std::string::npos);
  // The size is right-aligned and followed by two spaces, so " 5  " matches the whole number 5 and
  // not the end of 15.
  struct Row {
    UUID uuid;
    const char* state;
    const char* size;
    const char* server;
  } rows[] = {{pending, "pending", " 5  ", "-"},
              {uploaded, "uploaded", " 7  ", "srv-abc"},
              {skipped, "skipped", " 1  ", "-"},
              {leased, "uploading", " 2  ", "-"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    size_t at = out.find(row.uuid.ToString());
    ASSERT_NE(at, std::string::npos);
    // Cuts out the rest of the row from the UUID on, so the checks can't be met by another
    // report's row.
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(row.state), std::string::npos) << line;
    EXPECT_NE(line.find(row.size), std::string::npos) << line;
    EXPECT_NE(line.find(row.server), std::string::npos) << line;
  }
  lease.reset();
}

TEST_F(DatabaseToolTest, ShowRequestRemoveAndConsent) {
  UUID uuid = Commit("abc");
  // Skipping first gives "show" a completed report that was not uploaded, and gives
  // "request-upload" something to bring back.
  ASSERT_EQ(db_->SkipUpload(uuid, SkipReason::kUploadsOff), DatabaseStatus::kOk);

  ASSERT_EQ(Run({L"--database=" + base_, L"show", uuid.ToWString()}), kToolOk) << err_.str();
  EXPECT_NE(out_.str().find("skipped"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find(uuid.ToString() + ".dmp"), std::string::npos) << out_.str();

  ASSERT_EQ(Run({L"--database=" + base_, L"request-upload", uuid.ToWString()}), kToolOk);
  ReportRecord record;
  // Looked up through the fixture's own database object, so the request must have been stored by
  // the tool, not just held in memory.
  ASSERT_EQ(db_->FindReport(uuid, &record), DatabaseStatus::kOk);
  EXPECT_TRUE(record.requested_by_user);

  struct ConsentCase {
    const wchar_t* arg;
    bool enabled;
    const char* shown;
  } consent[] = {{L"on", true, "enabled"}, {L"off", false, "disabled"}, {L"on", true, "enabled"}};
  for (const ConsentCase& c : consent) {
    SCOPED_TRACE(c.shown);
    ASSERT_EQ(Run({L"--database=" + base_, L"consent", c.arg}), kToolOk) << err_.str();
    EXPECT_NE(out_.str().find(c.shown), std::string::npos) << out_.str();
    // Checks the stored form too: the file is 40 bytes long and the lowest bit of byte 8 is the
    // consent. A file that can't be read becomes an empty string and fails the size check before
    // byte 8 is touched.
    std::string bytes = kestrel_test::ReadFileBytes(base_ + L"\\settings.dat").value_or("");
    ASSERT_EQ(bytes.size(), 40u);
    EXPECT_EQ(bytes[8] & 1, c.enabled ? 1 : 0);
    // Starts as the opposite of the expected value, so a call that leaves it alone is noticed.
    bool enabled = !c.enabled;
    ASSERT_TRUE(db_->GetSettingsObject()->UploadsEnabled(&enabled));
    EXPECT_EQ(enabled, c.enabled);
  }

  ASSERT_EQ(Run({L"--database=" + base_, L"remove", uuid.ToWString()}), kToolOk);
  EXPECT_EQ(db_->FindReport(uuid, &record), DatabaseStatus::kNotFound);
  // The second removal finds nothing, which is an operation failure (1) and not bad usage, as the
  // UUID is well formed.
  EXPECT_EQ(Run({L"--database=" + base_, L"remove", uuid.ToWString()}), kToolOperationFailed);
  EXPECT_NE(err_.str().find("no such report"), std::string::npos) << err_.str();
}

// A settings write that fails keeps the consent and the client id that the file held:
// the record is written over the old one before the end of the file is set.
TEST_F(DatabaseToolTest, FailedSettingsWriteKeepsConsentAndClientId) {
  // Reads the settings the way a user would: runs plain "consent", stores the printed client id
  // and returns whether uploads show as enabled.
  auto shown = [&](std::string* client_id) {
    EXPECT_EQ(Run({L"--database=" + base_, L"consent"}), kToolOk) << err_.str();
    const std::string text = out_.str();
    size_t at = text.find("Client id");
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) {
      // "Client id" has 9 characters; after them come the padding and then the 36 characters of
      // the UUID.
      std::string rest = text.substr(at + 9);
      size_t start = rest.find_first_not_of(' ');
      *client_id = rest.substr(start, 36);
    }
    return text.find(" enabled") != std::string::npos;
  };
  ASSERT_EQ(Run({L"--database=" + base_, L"consent", L"on"}), kToolOk) << err_.str();
  std::string client_id;
  ASSERT_TRUE(shown(&client_id));
  UUID parsed;
  // Parsing proves that the text cut from the output is a real UUID, so comparing it later means
  // something.
  ASSERT_TRUE(parsed.InitializeFromString(client_id)) << client_id;
  Settings* settings = db_->GetSettingsObject();

  // A settings write is two write calls: the record (0), then the end of the file (1).
  struct Case {
    // `first_failing_call` counts write calls from 0, and `failing_calls` is how many fail from
    // there on, with -1 for no end. In the last case the record is already in place when setting
    // the end fails, so switching consent off takes effect and the tool reports success.
    const char* name;
    int first_failing_call;
    int failing_calls;
    bool consent_off_lands;
  } cases[] = {
      {"the record write fails", 0, 1, false},
      {"every write fails", 0, -1, false},
      {"only setting the end fails", 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from consent on, whatever the case before it left.
    ASSERT_EQ(Run({L"--database=" + base_, L"consent", L"on"}), kToolOk) << err_.str();
    {
      kestrel_test::LogCapture log;
      FailFileWritesForTesting(c.first_failing_call, c.failing_calls);
      int consent_off = Run({L"--database=" + base_, L"consent", L"off"});
      bool stored = settings->StoreLastAttemptTime(1700000000);
      // Turns the failures off before the checks, so that the reads and writes that follow work
      // normally.
      FailFileWritesForTesting(0, 0);
      EXPECT_EQ(consent_off, c.consent_off_lands ? kToolOk : kToolOperationFailed);
      // The attempt time is the next write: it fails only when every write does.
      EXPECT_EQ(stored, c.failing_calls != -1);
      if (c.consent_off_lands) {
        EXPECT_TRUE(log.Contains("failed to set the end of")) << log.Text();
      } else {
        EXPECT_TRUE(log.Contains("failed to write the settings record to")) << log.Text();
      }
    }
    std::string bytes = kestrel_test::ReadFileBytes(base_ + L"\\settings.dat").value_or("");
    EXPECT_EQ(bytes.size(), 40u);
    std::string id_after;
    // Uploads stay enabled unless the "off" record landed. In the first case the later attempt
    // time write succeeds and must carry the old consent along.
    EXPECT_EQ(shown(&id_after), !c.consent_off_lands) << out_.str();
    EXPECT_EQ(id_after, client_id) << "the client id survives";
  }
}

// Each case pairs an exit code with a piece of the message. The well-formed but unknown UUID gives
// 1, while "1234" gives 4; a path that is a file, a missing directory and a plain directory all
// give 3.
TEST_F(DatabaseToolTest, BadInputGetsAClearMessageAndExitCode) {
  std::wstring file = temp_.path() + L"\\file.txt";
  ASSERT_TRUE(kestrel_test::WriteFileBytes(file, "x"));
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    int exit_code;
    const char* message;
  } cases[] = {
      {"no database", {L"list"}, kToolUsage, "--database=DIR is required"},
      {"no command", {L"--database=" + base_}, kToolUsage, "no command given"},
      {"unknown command", {L"--database=" + base_, L"frobnicate"}, kToolUsage,
       "unknown command 'frobnicate'"},
      {"missing directory", {L"--database=" + temp_.path() + L"\\nope", L"list"},
       kToolBadDatabase, "is not a crash report database"},
      {"a file", {L"--database=" + file, L"list"}, kToolBadDatabase,
       "is not a crash report database"},
      {"plain directory", {L"--database=" + temp_.path(), L"list"}, kToolBadDatabase,
       "is not a crash report database"},
      {"malformed uuid", {L"--database=" + base_, L"show", L"1234"}, kToolBadUUID,
       "'1234' is not a UUID"},
      {"missing uuid", {L"--database=" + base_, L"remove"}, kToolUsage, "exactly one UUID"},
      {"unknown uuid",
       {L"--database=" + base_, L"show", L"12345678-9abc-def0-0123-456789abcdef"},
       kToolOperationFailed, "no such report"},
      {"bad consent", {L"--database=" + base_, L"consent", L"maybe"}, kToolUsage,
       "'on' or 'off'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.args), c.exit_code);
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
  }
  EXPECT_FALSE(kestrel_test::ReadFileBytes(temp_.path() + L"\\reports"))
      << "the tool never creates a database";
}

// Covers what the in-process tests bypass: the executable's own main, its command line splitting
// and the exit code that the system sees. The paths are quoted so that spaces in them don't split
// an argument.
TEST_F(DatabaseToolTest, TheExecutableReportsABadPathWithItsExitCode) {
  std::wstring exe = kestrel_test::SelfDir() + L"faultbay_database_tool.exe";
  struct Case {
    std::wstring args;
    uint32_t exit_code;
  } cases[] = {
      {L" --database=\"" + temp_.path() + L"\\missing\" list", kToolBadDatabase},
      {L" --database=\"" + base_ + L"\" list", kToolOk},
      {L" --database=\"" + base_ + L"\" consent on", kToolOk},
      {L" --database=\"" + base_ + L"\" show not-a-uuid", kToolBadUUID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args.begin(), c.args.end()));
    auto child = kestrel_test::SpawnCommandLine(L"\"" + exe + L"\"" + c.args);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(30000), c.exit_code);
  }
  bool enabled = false;
  // The third case ran "consent on" in another process; this database object must see the result.
  ASSERT_TRUE(db_->GetSettingsObject()->UploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);
}

TEST_F(DatabaseToolTest, CreateMakesANewDatabaseForConsent) {
  std::wstring fresh = temp_.path() + L"\\fresh";
  // Without --create the missing directory is refused, even for a command that would write.
  EXPECT_EQ(Run({L"--database=" + fresh, L"consent", L"on"}), kToolBadDatabase);
  ASSERT_EQ(Run({L"--database=" + fresh, L"--create", L"consent", L"on"}), kToolOk)
      << err_.str();
  // Opened with false, in contrast to the fixture's true, so the database must exist already from
  // the tool's run.
  auto db = CrashReportDatabase::Create(fresh, false);
  ASSERT_TRUE(db);
  bool enabled = false;
  ASSERT_TRUE(db->GetSettingsObject()->UploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);
}

// args: database, event name, "lock" or "no-sharing". Holds the database's metadata
// file as a process stuck inside an operation would (its exclusive lock), or as a
// program that opened it without sharing, until it is killed.
KESTREL_CHILD_MAIN(MetadataHolder) {
  if (args.size() != 3) return 2;
  const bool lock = args[2] == L"lock";
  base::win::ScopedHandle file(CreateFileW(
      (args[0] + L"\\metadata").c_str(), GENERIC_READ | GENERIC_WRITE,
      lock ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
      nullptr));
  if (!file.is_valid()) return 3;
  OVERLAPPED overlapped = {};
  if (lock && !LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0xFFFFFFFF,
                          &overlapped)) {
    return 4;
  }
  base::win::ScopedHandle held(OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str()));
  if (!held.is_valid() || !SetEvent(held.get())) return 5;
  Sleep(INFINITE);
  return 6;
}

// A database that another process holds gets an answer within a few seconds: its own
// exit code and a "busy" error on standard error, and nothing is changed.
TEST_F(DatabaseToolTest, BusyDatabaseGetsItsOwnErrorAndExitCodeWithinABound) {
  const UUID uuid = Commit("12345");
  const std::wstring exe = kestrel_test::SelfDir() + L"faultbay_database_tool.exe";
  std::wstring event_name = L"Local\\faultbay_tool_busy_" + std::to_wstring(GetCurrentProcessId());
  base::win::ScopedHandle held(CreateEventW(nullptr, FALSE, FALSE, event_name.c_str()));
  ASSERT_TRUE(held.is_valid());
  struct Case {
    const wchar_t* hold;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"lock", {L"--database=" + base_, L"list"}},
      {L"lock", {L"--database=" + base_, L"show", uuid.ToWString()}},
      {L"lock", {L"--database=" + base_, L"remove", uuid.ToWString()}},
      {L"no-sharing", {L"--database=" + base_, L"list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.hold) + " " + WideToUTF8(c.args[1]));
    auto holder = kestrel_test::SpawnChild("MetadataHolder", {base_, event_name, c.hold});
    ASSERT_TRUE(holder);
    ASSERT_EQ(WaitForSingleObject(held.get(), 30000), WAIT_OBJECT_0);
    const ULONGLONG start = GetTickCount64();
    test::CapturedRun run =
        test::RunCapturingOutput(test::BuildCommandLine(exe, c.args), 30000, {}, false);
    const ULONGLONG elapsed = GetTickCount64() - start;
    ASSERT_TRUE(run.started) << run.start_error;
    EXPECT_EQ(run.exit_code, static_cast<uint32_t>(kToolBusy)) << run.raw_standard_error;
    EXPECT_NE(run.raw_standard_error.find("error: the database is busy"), std::string::npos)
        << run.raw_standard_error;
    EXPECT_GE(elapsed, 2500u) << "it waited a while first";
    EXPECT_LT(elapsed, 15000u);
    holder->Terminate(1);
    EXPECT_EQ(holder->WaitForExit(10000), 1u);
  }
  // Free again, the database answers, and the report is still there.
  ASSERT_EQ(Run({L"--database=" + base_, L"show", uuid.ToWString()}), kToolOk) << err_.str();
}

// 0 stands for no time and prints as "-", while 1 is already a real time, one second into 1970.
// 1700000000 is 19675 days and 80000 seconds, and 80000 seconds are 22:13:20.
TEST(DatabaseToolFormatTest, Times) {
  EXPECT_EQ(FormatTime(0), "-");
  EXPECT_EQ(FormatTime(1), "1970-01-01 00:00:01");
  EXPECT_EQ(FormatTime(1700000000), "2023-11-14 22:13:20");
}

}  // namespace
}  // namespace faultbay::tools
