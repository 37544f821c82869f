// The pruning thread.
#include "faultbay/client/prune_thread.h"

#include <utility>

namespace faultbay {

PruneThread::PruneThread(CrashReportDatabase* database, std::unique_ptr<PruneRule> rule,
                         double interval)
    : rule_(std::move(rule)), database_(database), worker_(this, interval) {}

PruneThread::~PruneThread() { Stop(); }

void PruneThread::DoPass() {
  (void)database_->CleanStaleFiles(kStaleFileTimeToLive);
  (void)PruneCrashReportDatabase(database_, rule_.get());
}

}  // namespace faultbay
