// Several processes using one report database at the same time.
#include <stdio.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/crash_report_database_win.h"
#include "faultbay/client/metadata_file_format.h"
#include "faultbay/util/file_io_win.h"
#include "faultbay/util/file_writer_win.h"
#include "faultbay/util/filesystem_win.h"
#include "test/child_process.h"

namespace faultbay {
namespace {

// args: database, number of reports, output file. Commits the reports (every second
// one with an attachment) and writes their UUIDs, one per line.
KESTREL_CHILD_MAIN(ReportWriter) {
  // Each failing step has its own exit code and the parent expects 0, so the number in a failed
  // expectation tells which step went wrong.
  if (args.size() != 3) return 2;
  auto db = CrashReportDatabase::Create(args[0], true);
  if (!db) return 3;
  int count = _wtoi(args[1].c_str());
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<ReportDraft> draft;
    if (db->PrepareNewCrashReport(&draft) != DatabaseStatus::kOk) return 4;
    // Size and fill vary: i = 0 gives 512 bytes of 'a', i = 27 gives 539 bytes of 'b'. No dump is
    // shorter than 512 bytes, so the four-byte read in ReportLeaser can be met.
    std::string dump(512 + i, static_cast<char>('a' + i % 26));
    if (!draft->DumpWriter()->Write(dump.data(), dump.size())) return 5;
    if (i % 2) {
      FileWriter* attachment = draft->AddAttachment("note.txt");
      if (!attachment || !attachment->Write("note", 4)) return 6;
    }
    UUID uuid;
    if (db->FinishedWritingCrashReport(std::move(draft), &uuid) != DatabaseStatus::kOk) {
      return 7;
    }
    // Only committed reports are logged, and the log reaches the disk in one write at the end. A
    // writer that fails midway leaves no log, and the parent's total falls short.
    out += uuid.ToString() + "\n";
  }
  return kestrel_test::WriteFileBytes(args[2], out) ? 0 : 8;
}

// Checks one ListAllReports snapshot while other processes change the database: state numbers are
// 0 to 2 and no UUID appears twice. The unsigned cast also makes a negative state fail the range
// check.
bool LegalStates(CrashReportDatabaseWin* db) {
  std::vector<CrashReportDatabaseWin::RecordWithState> all;
  if (db->ListAllReports(&all) != DatabaseStatus::kOk) return false;
  std::set<UUID> seen;
  for (const auto& r : all) {
    uint32_t state = static_cast<uint32_t>(r.state);
    if (state > 2) return false;
    if (!seen.insert(r.record.uuid).second) return false;
  }
  return true;
}

// args: database, name of the event that says the writers are done, output file.
// Leases pending reports until the writers are done and nothing is pending; every
// third lease succeeds, every third is given back (a failed attempt), every third is
// given back and then skipped. A marker file per lease, created with CREATE_NEW,
// catches a lease granted twice at the same time. Writes "<uuid> <outcome>" lines.
KESTREL_CHILD_MAIN(ReportLeaser) {
  if (args.size() != 3) return 2;
  auto db = CrashReportDatabaseWin::Open(args[0], false);
  if (!db) return 3;
  base::win::ScopedHandle done(OpenEventW(SYNCHRONIZE, FALSE, args[1].c_str()));
  if (!done.is_valid()) return 4;
  std::wstring markers = JoinPath(args[0], L"leases");
  // The result is ignored because each leaser tries this and the later one finds the directory
  // there. If it is missing for another reason, creating the first marker fails.
  CreateDirectoryW(markers.c_str(), nullptr);
  std::string out;
  // The process id sets where the cycle of three outcomes starts, so the leasers need not run in
  // step.
  int n = GetCurrentProcessId() % 3;
  for (int round = 0;; ++round) {
    // The event is sampled before the list is read. In the other order, a report committed between
    // an empty listing and the event check would be missed, and the leaser would stop with work
    // left.
    bool writers_done = WaitForSingleObject(done.get(), 0) == WAIT_OBJECT_0;
    std::vector<ReportRecord> pending;
    if (db->ListPendingReports(&pending) != DatabaseStatus::kOk) return 5;
    if (round % 10 == 0 && !LegalStates(db.get())) return 6;
    if (pending.empty()) {
      if (writers_done) break;
      Sleep(1);
      continue;
    }
    for (const ReportRecord& record : pending) {
      std::unique_ptr<const UploadingReport> lease;
      DatabaseStatus status = db->AcquireForUpload(record.uuid, &lease, true);
      // The list is a snapshot that the other leaser works through too: by now a report may be
      // leased (kBusy) or completed (kNotFound). Neither is an error.
      if (status == DatabaseStatus::kBusy || status == DatabaseStatus::kNotFound) continue;
      if (status != DatabaseStatus::kOk) return 7;
      std::wstring marker = JoinPath(markers, record.uuid.ToWString());
      {
        base::win::ScopedHandle file =
            OpenFileForWrite(marker, FileWriteMode::kCreateOrFail, FileSharing::kReadWrite);
        if (!file.is_valid()) return 50;  // someone else holds this lease right now
      }
      char check[4];
      if (lease->DumpReader()->Read(check, sizeof(check)) != 4) return 8;
      std::string text = record.uuid.ToString();
      int outcome = n++ % 3;
      // The marker has to go before the lease ends. Once the lease is released, the other leaser
      // may be granted it and must be able to create the same marker.
      if (!DeleteFileW(marker.c_str())) return 9;
      if (outcome == 0) {
        if (db->RecordUploadSuccess(&lease, "srv-" + text) != DatabaseStatus::kOk) {
          return 10;
        }
        out += text + " success\n";
      } else {
        // Destroying the lease records the failed attempt. It must happen before SkipUpload, which
        // answers kBusy for a leased report.
        lease.reset();
        out += text + (outcome == 1 ? " failure\n" : " skip\n");
        if (outcome == 2) {
          // Between the release and this call the other leaser may take the report (kBusy) or
          // complete it (kNotFound). The logged line still counts one attempt.
          status = db->SkipUpload(record.uuid, SkipReason::kSendFailure);
          if (status != DatabaseStatus::kOk && status != DatabaseStatus::kBusy &&
              status != DatabaseStatus::kNotFound) {
            return 11;
          }
        }
      }
    }
  }
  return kestrel_test::WriteFileBytes(args[2], out) ? 0 : 12;
}

TEST(CrashReportDatabaseMultiProcessTest, WritersAndLeasersShareOneDatabase) {
  constexpr int kWriters = 4;
  constexpr int kReportsEach = 50;
  constexpr int kLeasers = 2;
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  std::wstring base = temp.path() + L"\\db";
  ASSERT_TRUE(CrashReportDatabase::Create(base, true));
  std::wstring event_name =
      L"Local\\faultbay_writers_done_" + std::to_wstring(GetCurrentProcessId());
  // Manual reset, initially unset: one SetEvent has to be seen by both leasers, and an auto-reset
  // event would be used up by the first successful wait.
  base::win::ScopedHandle done(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(done.is_valid());

  std::vector<kestrel_test::ChildProcess> leasers, writers;
  for (int i = 0; i < kLeasers; ++i) {
    auto child = kestrel_test::SpawnChild(
        "ReportLeaser", {base, event_name, temp.path() + L"\\leaser" + std::to_wstring(i)});
    ASSERT_TRUE(child);
    leasers.push_back(std::move(*child));
  }
  for (int i = 0; i < kWriters; ++i) {
    auto child = kestrel_test::SpawnChild(
        "ReportWriter", {base, std::to_wstring(kReportsEach),
                         temp.path() + L"\\writer" + std::to_wstring(i)});
    ASSERT_TRUE(child);
    writers.push_back(std::move(*child));
  }
  for (auto& child : writers) EXPECT_EQ(child.WaitForExit(120000), 0u);
  // Set only after the writers have exited, since leasers take it to mean that no new report will
  // come.
  ASSERT_TRUE(SetEvent(done.get()));
  for (auto& child : leasers) EXPECT_EQ(child.WaitForExit(120000), 0u);

  std::set<std::string> written;
  for (int i = 0; i < kWriters; ++i) {
    std::istringstream lines(
        kestrel_test::ReadFileBytes(temp.path() + L"\\writer" + std::to_wstring(i))
            .value_or(""));
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(written.insert(line).second) << "UUID handed out twice: " << line;
    }
  }
  ASSERT_EQ(written.size(), static_cast<size_t>(kWriters * kReportsEach));

  std::map<std::string, int> attempts, successes;
  for (int i = 0; i < kLeasers; ++i) {
    std::istringstream lines(
        kestrel_test::ReadFileBytes(temp.path() + L"\\leaser" + std::to_wstring(i))
            .value_or(""));
    for (std::string line; std::getline(lines, line);) {
      // A line is 36 characters of UUID, a space at index 36 and the outcome from index 37.
      // Failures and skips count as attempts only.
      std::string uuid = line.substr(0, 36);
      ++attempts[uuid];
      if (line.substr(37) == "success") ++successes[uuid];
    }
  }

  // The metadata file decodes cleanly and holds every report exactly once.
  std::string image = kestrel_test::ReadFileBytes(base + L"\\metadata").value_or("");
  std::vector<MetadataEntry> entries;
  ASSERT_TRUE(DecodeMetadataImage(image, &entries));
  ASSERT_EQ(entries.size(), written.size());
  std::set<std::string> stored;
  for (const MetadataEntry& entry : entries) {
    std::string uuid = entry.uuid.ToString();
    SCOPED_TRACE(uuid);
    EXPECT_TRUE(stored.insert(uuid).second) << "record present twice";
    EXPECT_EQ(written.count(uuid), 1u);
    EXPECT_EQ(entry.file_name, uuid + ".dmp");
    EXPECT_EQ(entry.state, ReportState::kCompleted) << "everything was uploaded or skipped";
    // Indexing the map yields 0 for a report without a logged success, so the next two checks also
    // cover skipped reports.
    EXPECT_LE(successes[uuid], 1) << "uploaded twice";
    EXPECT_EQ(entry.uploaded, successes[uuid] == 1);
    EXPECT_EQ(entry.server_id, entry.uploaded ? "srv-" + uuid : "");
    // Every lease ends in exactly one recorded attempt; a lease granted twice would
    // leave the count behind the leasers' logs.
    EXPECT_EQ(entry.attempt_count, attempts[uuid]);
    EXPECT_GE(entry.attempt_count, 1);
    EXPECT_TRUE(IsRegularFile(base + L"\\reports\\" + UTF8ToWide(entry.file_name)));
  }
}

// args: database, name of an event to set once the database is open. Commits a
// report, skips it and asks for its upload again, over and over, until it is killed:
// every one of these operations rewrites the whole metadata file.
KESTREL_CHILD_MAIN(MetadataRewriterUntilKilled) {
  if (args.size() != 2) return 2;
  auto db = CrashReportDatabase::Create(args[0], false);
  if (!db) return 3;
  base::win::ScopedHandle started(OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str()));
  if (!started.is_valid() || !SetEvent(started.get())) return 4;
  for (;;) {
    std::unique_ptr<ReportDraft> draft;
    if (db->PrepareNewCrashReport(&draft) != DatabaseStatus::kOk) return 5;
    if (!draft->DumpWriter()->Write("MDMP", 4)) return 6;
    UUID uuid;
    if (db->FinishedWritingCrashReport(std::move(draft), &uuid) != DatabaseStatus::kOk) return 7;
    if (db->SkipUpload(uuid, SkipReason::kUploadsOff) != DatabaseStatus::kOk) return 8;
    if (db->RequestUserUpload(uuid) != DatabaseStatus::kOk) return 9;
  }
}

// A process killed at random moments while it rewrites a metadata file of 100,000
// records never costs a report: after every kill each record is still there, none is
// damaged, and nothing had to be rebuilt from the dump files.
TEST(CrashReportDatabaseMultiProcessTest, WriterKilledAtRandomMomentsLosesNoRecord) {
  constexpr size_t kRecords = 100000;
  constexpr int kKills = 24;
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  std::wstring base = temp.path() + L"\\db";
  auto db = CrashReportDatabaseWin::Open(base, true);
  ASSERT_TRUE(db);
  std::vector<MetadataEntry> entries(kRecords);
  std::vector<UUID> originals;
  for (MetadataEntry& entry : entries) {
    entry.uuid.InitializeWithNew();
    entry.file_name = entry.uuid.ToString() + ".dmp";
    entry.state = ReportState::kCompleted;
    entry.uploaded = true;
    entry.server_id = "srv";
    originals.push_back(entry.uuid);
  }
  std::sort(originals.begin(), originals.end());
  const std::wstring metadata = base + L"\\metadata";
  ASSERT_TRUE(kestrel_test::WriteFileBytes(metadata, EncodeMetadataImage(entries)));

  std::wstring event_name =
      L"Local\\faultbay_rewriter_started_" + std::to_wstring(GetCurrentProcessId());
  base::win::ScopedHandle started(CreateEventW(nullptr, FALSE, FALSE, event_name.c_str()));
  ASSERT_TRUE(started.is_valid());
  const uint32_t seed = GetTickCount();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 2000);
  SCOPED_TRACE("seed " + std::to_string(seed));
  size_t last_count = kRecords;
  int inside_a_write = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    auto child = kestrel_test::SpawnChild("MetadataRewriterUntilKilled", {base, event_name});
    ASSERT_TRUE(child);
    ASSERT_EQ(WaitForSingleObject(started.get(), 60000), WAIT_OBJECT_0);
    if (kill % 2 == 0) {
      Sleep(static_cast<DWORD>(delay_ms(random)));
    } else {
      // Every second kill aims at a rewrite: it waits until a journal shows that
      // one has begun, then a random time of up to 30 ms more (a rewrite of this
      // file keeps its journal for about 10 to 45 ms here; reading and decoding the
      // file before it takes most of an operation's time).
      for (int waited = 0; waited < 20000 && !PathExists(metadata + L".journal"); ++waited) {
        Sleep(1);
      }
      Sleep(static_cast<DWORD>(delay_ms(random) % 31));
    }
    child->Terminate(99);
    ASSERT_EQ(child->WaitForExit(30000), 99u) << "the writer failed before it was killed";
    if (PathExists(metadata + L".journal")) ++inside_a_write;

    // One operation settles whatever the kill left; then every record must be there.
    ReportRecord record;
    ASSERT_EQ(db->FindReport(originals[0], &record), DatabaseStatus::kNotFound)
        << "no dump, so not found; but the metadata was read";
    EXPECT_FALSE(PathExists(metadata + L".journal"));
    std::vector<MetadataEntry> now;
    size_t damaged = 0;
    ASSERT_TRUE(DecodeMetadataImage(kestrel_test::ReadFileBytes(metadata).value_or(""), &now,
                                    &damaged));
    EXPECT_EQ(damaged, 0u);
    std::vector<UUID> stored;
    for (const MetadataEntry& entry : now) stored.push_back(entry.uuid);
    std::sort(stored.begin(), stored.end());
    EXPECT_TRUE(std::includes(stored.begin(), stored.end(), originals.begin(), originals.end()))
        << "a record of the original file is missing";
    EXPECT_EQ(std::adjacent_find(stored.begin(), stored.end()), stored.end()) << "a duplicate";
    EXPECT_GE(now.size(), last_count) << "the writer only adds records";
    last_count = now.size();
  }
  std::vector<CrashReportDatabase::RecordWithState> all;
  ASSERT_EQ(db->ListAllReports(&all), DatabaseStatus::kOk);
  EXPECT_EQ(all.size(), last_count);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((metadata + L".damaged-*").c_str(), &data);
  EXPECT_EQ(find, INVALID_HANDLE_VALUE) << "a recovery was needed";
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
  // How many kills met a write in progress (a journal on disk): printed, so that a run
  // where the kills all missed the writes is seen.
  printf("%d of %d kills landed inside a rewrite; %zu records at the end\n", inside_a_write,
         kKills, last_count);
  EXPECT_GT(inside_a_write, 0);
}

}  // namespace
}  // namespace faultbay
