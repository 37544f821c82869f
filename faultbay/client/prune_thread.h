// PruneThread: runs the pruning pass on its own thread, first 600 s after Start and
// then once a day.
//
//   PruneThread pruner(database, DefaultPruneRule());
//   pruner.Start();
//   ...
//   pruner.Stop();   // before the database goes away
//
// Each pass first removes orphaned files and stale records (files older than three
// days, CleanStaleFiles), then applies the rule.
#ifndef FAULTBAY_CLIENT_PRUNE_THREAD_H_
#define FAULTBAY_CLIENT_PRUNE_THREAD_H_

#include <memory>

#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/prune_crash_reports.h"
#include "faultbay/util/thread/interval_worker_delegate.h"

namespace faultbay {

class IntervalWorker;  // faultbay/util/thread/interval_worker_win.h

class PruneThread final : public IntervalWorkerDelegate {
 public:
  static constexpr double kInitialDelay = 600.0;
  static constexpr double kInterval = 86400.0;
  static constexpr int64_t kStaleFileTimeToLive = 259200;

  // `database` is not owned and must outlive the thread.
  PruneThread(CrashReportDatabase* database, std::unique_ptr<PruneRule> rule,
              double interval = kInterval);
  PruneThread(const PruneThread&) = delete;
  PruneThread& operator=(const PruneThread&) = delete;
  ~PruneThread();

  void Start();
  void Stop();
  // Asks for a pass now (tests, and a future on-demand clean-up).
  void WakeNow();

  // One pass; runs on the pruning thread.
  void DoPass() override;

 private:
  const std::unique_ptr<PruneRule> rule_;
  CrashReportDatabase* const database_;
  const std::unique_ptr<IntervalWorker> worker_;
};

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_PRUNE_THREAD_H_
