// Pruning of the report database: rules that choose reports to delete, and the pass
// that applies one.
//
//   std::unique_ptr<PruneRule> rule = DefaultPruneRule();   // 128 MiB, 365 days
//   size_t deleted = PruneCrashReportDatabase(database, rule.get());
//
// Reports are offered to the rule newest first, every one of them, so a size rule
// counts the reports it already chose to delete as well: once the newest reports add
// up to more than the limit, that report and every older one go. Reports being
// uploaded are never offered.
#ifndef FAULTBAY_CLIENT_PRUNE_CRASH_REPORTS_H_
#define FAULTBAY_CLIENT_PRUNE_CRASH_REPORTS_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "faultbay/client/crash_report_database.h"

namespace faultbay {

class PruneRule {
 public:
  virtual ~PruneRule() = default;
  // True when `report` should be deleted. Called for each report of a pass, newest
  // first.
  virtual bool ShouldPrune(const ReportRecord& report) = 0;
  // Called once after each pass.
  virtual void ResetState() = 0;
};

// Deletes reports created before a fixed time.
class AgePruneRule final : public PruneRule {
 public:
  // `cutoff` in seconds since 1970-01-01 UTC.
  explicit AgePruneRule(int64_t cutoff) : cutoff_(cutoff) {}
  bool ShouldPrune(const ReportRecord& report) override;
  void ResetState() override {}

  // The cut-off `days` before `now`, truncated to a whole day.
  static int64_t CutoffDaysBefore(int64_t now, int days);

 private:
  const int64_t cutoff_;
};

// Deletes reports once the sizes of the reports seen so far in the pass, each rounded
// up to a whole KiB, add up to more than the limit.
class SizePruneRule final : public PruneRule {
 public:
  explicit SizePruneRule(uint64_t limit_kib) : limit_kib_(limit_kib) {}
  bool ShouldPrune(const ReportRecord& report) override;
  void ResetState() override { total_kib_ = 0; }

 private:
  const uint64_t limit_kib_;
  uint64_t total_kib_ = 0;
};

// Combines two rules; the right one is asked only when the left one does not decide.
class EitherPruneRule final : public PruneRule {
 public:
  enum class Operator { kAnd = 0, kOr = 1 };
  EitherPruneRule(Operator op, std::unique_ptr<PruneRule> left,
                  std::unique_ptr<PruneRule> right);
  bool ShouldPrune(const ReportRecord& report) override;
  void ResetState() override;

 private:
  const Operator op_;
  const std::unique_ptr<PruneRule> left_;
  const std::unique_ptr<PruneRule> right_;
};

constexpr uint64_t kDefaultPruneSizeLimitKiB = 128 * 1024;
constexpr int kDefaultPruneAgeDays = 365;

// Size above 128 MiB, or created more than 365 days before `now` (default: the time
// of the call), the day cut-off being fixed when the rule is built.
std::unique_ptr<PruneRule> DefaultPruneRule();
std::unique_ptr<PruneRule> DefaultPruneRule(int64_t now);

// Offers every pending and completed report to `rule`, newest first, and removes the
// ones it chooses. Returns the number removed. List failures end the pass with 0.
size_t PruneCrashReportDatabase(CrashReportDatabase* database, PruneRule* rule);

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_PRUNE_CRASH_REPORTS_H_
