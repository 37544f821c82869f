// The pruning thread.
#include "faultbay/client/prune_thread.h"

#include <utility>

#include "faultbay/util/thread/interval_worker_win.h"

namespace faultbay {

// worker_ is declared last and so is built last, after the rule and the database pointer that
// DoPass uses through the delegate passed here.
PruneThread::PruneThread(CrashReportDatabase* database, std::unique_ptr<PruneRule> rule,
                         double interval)
    : rule_(std::move(rule)), database_(database), worker_(std::make_unique<IntervalWorker>(this, interval)) {}

PruneThread::~PruneThread() { Stop(); }

void PruneThread::Start() { worker_->Start(kInitialDelay); }

void PruneThread::Stop() { worker_->Stop(); }

void PruneThread::WakeNow() { worker_->WakeNow(); }

// Both results are dropped, so a failed clean-up does not keep the rule from being applied.
void PruneThread::DoPass() {
  (void)database_->CleanStaleFiles(kStaleFileTimeToLive);
  (void)PruneCrashReportDatabase(database_, rule_.get());
}

}  // namespace faultbay
