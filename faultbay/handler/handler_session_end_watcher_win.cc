// The handler's session-end watcher.
#include "faultbay/handler/handler_session_end_watcher_win.h"

#include "faultbay/handler/handler_metrics.h"

namespace faultbay {

// Stopping here rather than in the base destructor means OnSessionEnd still reaches this class's
// override until the stop completes.
HandlerSessionEndWatcher::~HandlerSessionEndWatcher() { StopAndWait(); }

void HandlerSessionEndWatcher::OnSessionEnd() {
  (void)RecordLifetimeMilestone(LifetimeMilestone::kTerminated);
}

}  // namespace faultbay
