// Pruning rules and the pruning pass.
#include "faultbay/client/prune_crash_reports.h"

#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace faultbay {

bool AgePruneRule::ShouldPrune(const ReportRecord& report) {
  return report.creation_time < cutoff_;
}

int64_t AgePruneRule::CutoffDaysBefore(int64_t now, int days) {
  constexpr int64_t kSecondsPerDay = 86400;
  return ((now - int64_t{days} * kSecondsPerDay) / kSecondsPerDay) * kSecondsPerDay;
}

bool SizePruneRule::ShouldPrune(const ReportRecord& report) {
  // Rounded up so that many tiny reports still count; saturating, as total_size comes
  // from the file system.
  const uint64_t kib = report.total_size / 1024 + (report.total_size % 1024 ? 1 : 0);
  total_kib_ = kib > UINT64_MAX - total_kib_ ? UINT64_MAX : total_kib_ + kib;
  return total_kib_ > limit_kib_;
}

EitherPruneRule::EitherPruneRule(Operator op, std::unique_ptr<PruneRule> left,
                                 std::unique_ptr<PruneRule> right)
    : op_(op), left_(std::move(left)), right_(std::move(right)) {}

bool EitherPruneRule::ShouldPrune(const ReportRecord& report) {
  if (op_ == Operator::kOr) return left_->ShouldPrune(report) || right_->ShouldPrune(report);
  return left_->ShouldPrune(report) && right_->ShouldPrune(report);
}

void EitherPruneRule::ResetState() {
  left_->ResetState();
  right_->ResetState();
}

std::unique_ptr<PruneRule> DefaultPruneRule(int64_t now) {
  return std::make_unique<EitherPruneRule>(
      EitherPruneRule::Operator::kOr, std::make_unique<SizePruneRule>(kDefaultPruneSizeLimitKiB),
      std::make_unique<AgePruneRule>(AgePruneRule::CutoffDaysBefore(now, kDefaultPruneAgeDays)));
}

std::unique_ptr<PruneRule> DefaultPruneRule() {
  return DefaultPruneRule(static_cast<int64_t>(time(nullptr)));
}

size_t PruneCrashReportDatabase(CrashReportDatabase* database, PruneRule* rule) {
  // Every report whatever its state, so that the size rule sees the whole database:
  // pending, completed and leased ones alike.
  std::vector<CrashReportDatabase::RecordWithState> all;
  if (database->ListAllReports(&all) != DatabaseStatus::kOk) {
    LOG(ERROR) << "PruneCrashReportDatabase: Failed to get the reports";
    return 0;
  }
  std::vector<CrashReportDatabase::RecordWithState> reports;
  for (CrashReportDatabase::RecordWithState& entry : all) {
    // A record without its dump is CleanStaleFiles' to remove.
    if (entry.dump_exists) reports.push_back(std::move(entry));
  }
  std::stable_sort(reports.begin(), reports.end(),
                   [](const CrashReportDatabase::RecordWithState& a,
                      const CrashReportDatabase::RecordWithState& b) {
                     return a.record.creation_time > b.record.creation_time;
                   });

  size_t removed = 0;
  for (const CrashReportDatabase::RecordWithState& entry : reports) {
    const ReportRecord& report = entry.record;
    // Every report is offered, so that the size rule sees the whole database.
    if (!rule->ShouldPrune(report)) continue;
    if (entry.state == ReportState::kUploading) {
      // Its uploader is still sending it; the next pass removes it if it must go.
      LOG(INFO) << "Database Pruning: report " << report.uuid.ToString()
                << " is being uploaded; kept for now";
      continue;
    }
    if (database->RemoveReport(report.uuid) == DatabaseStatus::kOk) {
      ++removed;
    } else {
      LOG(ERROR) << "Database Pruning: Failed to remove report " << report.uuid.ToString();
    }
  }
  rule->ResetState();
  return removed;
}

}  // namespace faultbay
