// HandlerSessionEndWatcher: the crash handler's session-end watcher. When the user's
// session ends it records the lifetime milestone Terminated, unless another exit
// milestone came first (handler_metrics.h).
//
//   HandlerSessionEndWatcher watcher;   // kept for the life of the handler
#ifndef FAULTBAY_HANDLER_HANDLER_SESSION_END_WATCHER_WIN_H_
#define FAULTBAY_HANDLER_HANDLER_SESSION_END_WATCHER_WIN_H_

#include "faultbay/util/win/session_end_watcher_win.h"

namespace faultbay {

class HandlerSessionEndWatcher final : public SessionEndWatcher {
 public:
  HandlerSessionEndWatcher() = default;
  // Stops the watcher thread before this object goes away.
  ~HandlerSessionEndWatcher() override;

 private:
  void OnSessionEnd() override;
};

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_HANDLER_SESSION_END_WATCHER_WIN_H_
