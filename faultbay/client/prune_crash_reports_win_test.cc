/*
 * Tests the pruning rules on bare records and the pruning pass on a real database in a temporary
 * directory. The fixture commits reports through the normal draft path, then grows the dump and
 * rewrites the creation time on disk, so the tests count on the database reading both afresh at
 * its next call. Rules are built from the same now_ that report ages are measured from, which
 * keeps the cut-off independent of how long a test runs. The last test drives the same work
 * through the background thread.
 */
#include "faultbay/client/prune_crash_reports.h"

#include <string.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/client/test/database_test_util.h"
#include "faultbay/client/prune_thread.h"
#include "faultbay/util/file_writer_win.h"
#include "gtest/gtest.h"
#include "test/child_process.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

// Both are 64-bit so that products such as 128 * kMiB are computed without int overflow.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr int64_t kDay = 86400;

// Grows a file to `size` bytes without writing them (the file system fills the rest
// lazily, so 60 MiB reports cost no disk time).
[[nodiscard]] bool SetFileSize(const std::wstring& path, uint64_t size) {
  // Shares reading only, so the open fails while another handle has write access. Call it after
  // the draft is committed.
  base::win::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return false;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts or extends the file at the current file pointer, so the pointer has to be
  // moved first.
  return SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) && SetEndOfFile(file.get());
}

// Rewrites the creation time of one record in the metadata file: 16-byte header, then
// 56-byte records starting with the UUID, creation_time at offset 24.
[[nodiscard]] bool SetCreationTime(const std::wstring& base, const UUID& uuid,
                                   int64_t creation_time) {
  // Edits the file behind the database's back, as reports otherwise get the time at which they
  // were made. Nothing here locks the file, so no other writer may be active.
  const std::wstring path = base + L"\\metadata";
  std::optional<std::string> bytes = kestrel_test::ReadFileBytes(path);
  if (!bytes || bytes->size() < 16) return false;
  uint32_t count;
  memcpy(&count, bytes->data() + 8, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t record = 16 + size_t{i} * 56;
    // The count comes from the file, so each record is checked against the real size before it is
    // touched.
    if (record + 56 > bytes->size()) return false;
    if (memcmp(bytes->data() + record, &uuid, 16) != 0) continue;
    // Replaces eight bytes in place; record positions and string indices stay valid.
    memcpy(bytes->data() + record + 24, &creation_time, 8);
    return kestrel_test::WriteFileBytes(path, *bytes);
  }
  // The UUID is in no record. Callers must check this, or a test would go on with a report of the
  // wrong age.
  return false;
}

class PruneCrashReportsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    database_ = CrashReportDatabase::Create(dir_.path(), true);
    ASSERT_TRUE(database_);
    // Taken once per test, so report ages and the rule's cut-off share one reference time.
    now_ = static_cast<int64_t>(time(nullptr));
  }

  // A committed report with a dump of `size` bytes, created `age` seconds ago.
  UUID AddReport(uint64_t size, int64_t age,
                 const std::map<std::string, std::string>& attachments = {}) {
    // This helper returns a value, so it uses EXPECT; ASSERT works only in functions returning
    // void. Without a draft it gives back a default UUID.
    std::unique_ptr<ReportDraft> draft;
    EXPECT_EQ(database_->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
    if (!draft) return UUID();
    // One byte is enough here, as larger dumps are extended after the commit. A size of 0 writes
    // nothing to the dump.
    if (size) {
      EXPECT_TRUE(draft->DumpWriter()->Write("M", 1));
    }
    for (const auto& [name, contents] : attachments) {
      FileWriter* writer = draft->AddAttachment(name);
      EXPECT_TRUE(writer && writer->Write(contents.data(), contents.size()));
    }
    // Must be read before the draft is moved into the commit below.
    const std::wstring path = draft->dump_path();
    UUID uuid;
    EXPECT_EQ(database_->FinishedWritingCrashReport(std::move(draft), &uuid), DatabaseStatus::kOk);
    if (size > 1) {
      EXPECT_TRUE(SetFileSize(path, size));
    }
    EXPECT_TRUE(SetCreationTime(dir_.path(), uuid, now_ - age));
    return uuid;
  }

  // Any status but kOk counts as missing, a failed lookup included.
  bool Exists(const UUID& uuid) {
    ReportRecord record;
    return database_->FindReport(uuid, &record) == DatabaseStatus::kOk;
  }

  // Declared before the database so that it is destroyed after it: members go in reverse order,
  // and the database is closed while its directory still exists.
  kestrel_test::ScopedTempDir dir_;
  std::unique_ptr<CrashReportDatabase> database_;
  int64_t now_ = 0;
};

// In KiB the running total is 61440, then 122880, then 184320, against a limit of 131072. Only the
// third and oldest report crosses it, and all three are far too young for the age rule.
TEST_F(PruneCrashReportsTest, SizeBudgetKeepsTheNewestReports) {
  const UUID newest = AddReport(60 * kMiB, 1 * kDay);
  const UUID middle = AddReport(60 * kMiB, 2 * kDay);
  const UUID oldest = AddReport(60 * kMiB, 3 * kDay);
  std::vector<ReportRecord> pending;
  ASSERT_EQ(database_->ListPendingReports(&pending), DatabaseStatus::kOk);
  ASSERT_EQ(pending.size(), 3u);
  // Shows that the size grown after the commit is the one reported. All three are equal, so the
  // order of the list doesn't matter.
  EXPECT_EQ(pending[0].total_size, 60 * kMiB);

  auto rule = DefaultPruneRule(now_);
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), rule.get()), 1u);
  EXPECT_TRUE(Exists(newest));
  EXPECT_TRUE(Exists(middle));
  EXPECT_FALSE(Exists(oldest));
  // The rule's running total was reset: a second pass keeps the two (120 MiB).
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), rule.get()), 0u);
}

// 128 MiB is 131072 KiB, equal to the limit, and the rule deletes only above it. The newer report
// is counted first, so it is the old one that goes over, although the new one caused it.
TEST_F(PruneCrashReportsTest, ExactlyTheLimitStaysOneMoreByteMakesItGo) {
  const UUID big = AddReport(128 * kMiB, 10 * kDay);
  auto rule = DefaultPruneRule(now_);
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), rule.get()), 0u);
  EXPECT_TRUE(Exists(big));

  // One byte in a newer report counts as 1 KiB: 1 + 131072 KiB is above the limit.
  const UUID tiny = AddReport(1, 1 * kDay);
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), rule.get()), 1u);
  EXPECT_TRUE(Exists(tiny));
  EXPECT_FALSE(Exists(big));
}

// The first report is 131071 KiB of dump plus 1 KiB of attachment, exactly the limit, so the older
// one makes 131073 and goes. Were attachments left out, the total would stop at 131072 and both
// would stay.
TEST_F(PruneCrashReportsTest, AttachmentsCountTowardsTheSize) {
  const UUID newer = AddReport(128 * kMiB - 1024, 1 * kDay, {{"log.txt", std::string(1024, 'x')}});
  const UUID older = AddReport(1, 2 * kDay);
  auto rule = DefaultPruneRule(now_);
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), rule.get()), 1u);
  EXPECT_TRUE(Exists(newer));
  EXPECT_FALSE(Exists(older));
}

// Rounding down to a whole day moves the cut-off back by less than a day, so a report 366 days old
// is always before it, while one of exactly 365 days is kept. These sizes are too small for the
// size rule to matter.
TEST_F(PruneCrashReportsTest, AgeCutoff) {
  const UUID year_and_a_day = AddReport(1000, 366 * kDay);
  const UUID three_hundred_days = AddReport(1000, 300 * kDay);
  const UUID fresh = AddReport(1000, 0);
  // A completed report is pruned like a pending one.
  ASSERT_EQ(database_->SkipUpload(year_and_a_day, SkipReason::kUploadsOff), DatabaseStatus::kOk);
  auto rule = DefaultPruneRule(now_);
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), rule.get()), 1u);
  EXPECT_FALSE(Exists(year_and_a_day));
  EXPECT_TRUE(Exists(three_hundred_days));
  EXPECT_TRUE(Exists(fresh));
}

// At 400 days the rule does choose this report; the pass skips it because of its uploading state.
// Once the lease is released the next pass removes it, so the deletion is postponed and not lost.
TEST_F(PruneCrashReportsTest, ReportsBeingUploadedAreNeverPruned) {
  const UUID leased = AddReport(1000, 400 * kDay);
  std::unique_ptr<const UploadingReport> lease;
  ASSERT_EQ(database_->AcquireForUpload(leased, &lease, false), DatabaseStatus::kOk);
  auto rule = DefaultPruneRule(now_);
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), rule.get()), 0u);
  lease.reset();
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), rule.get()), 1u);
}

// An empty list is a normal result, so the pass must not log anything.
TEST_F(PruneCrashReportsTest, EmptyDatabase) {
  kestrel_test::LogCapture log;
  auto rule = DefaultPruneRule(now_);
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), rule.get()), 0u);
  EXPECT_EQ(log.Text(), "");
}

TEST(PruneRuleTest, Rules) {
  // Sets the two fields that the rules read; no database is involved.
  auto record = [](int64_t creation_time, uint64_t size) {
    ReportRecord r;
    r.creation_time = creation_time;
    r.total_size = size;
    return r;
  };
  {
    SCOPED_TRACE("age");
    AgePruneRule rule(1000);
    EXPECT_TRUE(rule.ShouldPrune(record(999, 0)));
    // A report created exactly at the cut-off stays, as the comparison is strict.
    EXPECT_FALSE(rule.ShouldPrune(record(1000, 0)));
    EXPECT_FALSE(rule.ShouldPrune(record(5000, 0)));
  }
  {
    SCOPED_TRACE("size: rounding up to KiB and the running total");
    SizePruneRule rule(3);
    EXPECT_FALSE(rule.ShouldPrune(record(0, 1)));     // 1 KiB
    EXPECT_FALSE(rule.ShouldPrune(record(0, 1024)));  // 2 KiB
    EXPECT_FALSE(rule.ShouldPrune(record(0, 0)));     // 2 KiB
    EXPECT_FALSE(rule.ShouldPrune(record(0, 1000)));  // 3 KiB, not above
    EXPECT_TRUE(rule.ShouldPrune(record(0, 1)));      // 4 KiB
    EXPECT_TRUE(rule.ShouldPrune(record(0, 0)));      // stays above
    rule.ResetState();
    // 3072 bytes are 3 KiB, which fits only because the reset took the total back to zero.
    EXPECT_FALSE(rule.ShouldPrune(record(0, 3072)));
    // Comes to 2^54 KiB, because the rule divides first and then adds one for the remainder.
    // Adding 1023 before dividing would wrap around and count this report as 0 KiB.
    EXPECT_TRUE(rule.ShouldPrune(record(0, UINT64_MAX)));  // saturates, no wrap
    EXPECT_TRUE(rule.ShouldPrune(record(0, UINT64_MAX)));
  }
  {
    SCOPED_TRACE("either: or asks the right rule only when the left says no");
    auto size = std::make_unique<SizePruneRule>(1);
    // Kept to question the size rule directly later on. The combined rule owns it after the move,
    // so the pointer is good only while that rule lives.
    SizePruneRule* size_rule = size.get();
    EitherPruneRule rule(EitherPruneRule::Operator::kOr, std::make_unique<AgePruneRule>(100),
                         std::move(size));
    // These 5 KiB never reach the size total, or the next line would already be over the limit.
    // The default rule has size on the left for this reason: there it counts every report.
    EXPECT_TRUE(rule.ShouldPrune(record(50, 5000)));   // old: size not asked
    EXPECT_FALSE(rule.ShouldPrune(record(200, 1)));    // size total 1 KiB
    EXPECT_TRUE(rule.ShouldPrune(record(200, 1)));     // 2 KiB
    rule.ResetState();
    // Proves that the reset reaches the rules inside: from zero this makes 1 KiB, while the old
    // total of 2 would give 3 and a deletion.
    EXPECT_FALSE(size_rule->ShouldPrune(record(0, 1024)));
  }
  {
    SCOPED_TRACE("either: and asks the right rule only when the left says yes");
    auto size = std::make_unique<SizePruneRule>(1);
    EitherPruneRule rule(EitherPruneRule::Operator::kAnd, std::make_unique<AgePruneRule>(100),
                         std::move(size));
    EXPECT_FALSE(rule.ShouldPrune(record(50, 1024)));   // old, size total 1 KiB
    // Too new for the left rule, so its 5 KiB are not counted either. The next report then brings
    // the total from 1 to 2 KiB.
    EXPECT_FALSE(rule.ShouldPrune(record(200, 5000)));  // new: size not asked
    EXPECT_TRUE(rule.ShouldPrune(record(50, 1)));       // old and 2 KiB
  }
  {
    SCOPED_TRACE("the default cut-off is 365 days back, on a whole day");
    // Going back 365 days gives 1668464123, which is 80123 seconds into its day, so the cut-off is
    // 1668384000.
    const int64_t now = 1700000123;
    EXPECT_EQ(AgePruneRule::CutoffDaysBefore(now, 365), ((now - 31536000) / 86400) * 86400);
    EXPECT_EQ(AgePruneRule::CutoffDaysBefore(now, 365) % 86400, 0);
  }
}

TEST_F(PruneCrashReportsTest, PruneThreadCleansAndPrunes) {
  const UUID old_report = AddReport(1000, 400 * kDay);
  const UUID kept = AddReport(1000, 1 * kDay);
  // An orphaned dump four days old, and one from an hour ago.
  UUID orphan;
  // Neither UUID below is ever committed, so the database has no record for these dumps and only
  // their file age sets them apart.
  orphan.InitializeWithNew();
  const std::wstring orphan_path = dir_.path() + L"\\reports\\" + orphan.ToWString() + L".dmp";
  ASSERT_TRUE(kestrel_test::WriteFileBytes(orphan_path, "orphan"));
  // Ageing comes after writing, since a write would refresh the file's time.
  ASSERT_TRUE(test::AgeFile(orphan_path, 4 * kDay));
  UUID young;
  young.InitializeWithNew();
  const std::wstring young_path = dir_.path() + L"\\reports\\" + young.ToWString() + L".dmp";
  ASSERT_TRUE(kestrel_test::WriteFileBytes(young_path, "young"));
  ASSERT_TRUE(test::AgeFile(young_path, 3600));

  PruneThread thread(database_.get(), DefaultPruneRule(now_));
  thread.Start();  // first pass after 600 s, unless woken
  // Gives an early pass the chance to show itself; the old report must still be there before the
  // wake-up.
  Sleep(200);
  EXPECT_TRUE(Exists(old_report));
  thread.WakeNow();
  // Polls for up to 500 * 20 ms = 10 seconds and ends as soon as the report is gone, so a fast
  // pass doesn't cost the full wait.
  for (int i = 0; i < 500 && Exists(old_report); ++i) Sleep(20);
  thread.Stop();
  EXPECT_FALSE(Exists(old_report));
  EXPECT_TRUE(Exists(kept));
  // GetFileAttributesW returns this value when it can't find the file, so the old orphan is gone
  // and the recent one is still on disk.
  EXPECT_EQ(GetFileAttributesW(orphan_path.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(young_path.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace faultbay
