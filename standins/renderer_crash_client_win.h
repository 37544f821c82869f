// The stand-in renderer's crash client: a child process of the browser finds the crash
// handler's pipe in QUASAR_FAULTBAY_PIPE_NAME (the sandbox keeps that variable in a
// target's filtered environment), registers with it over the pipe and makes it the
// process's unhandled-exception filter, so that its crash becomes a report.
//
//   RegisterRendererCrashClient();      // at the entry, before a target lowers its rights
//   ...
//   if (faultbay::HandlerTestClient* client = RendererCrashClient()) ...
//
// Registration opens the handler's pipe, which a lowered token may no longer do, so a
// target registers before LowerRights.
#ifndef STANDINS_RENDERER_CRASH_CLIENT_WIN_H_
#define STANDINS_RENDERER_CRASH_CLIENT_WIN_H_

#include "faultbay/handler/test/handler_test_client_win.h"

namespace standins {

// Registers this process with the handler named in QUASAR_FAULTBAY_PIPE_NAME and
// installs the crash filter, once per process; later calls return the first call's
// result. Null when the variable is empty or the handler refused (logged).
faultbay::HandlerTestClient* RegisterRendererCrashClient();

// The client a successful RegisterRendererCrashClient made; null before or without one.
faultbay::HandlerTestClient* RendererCrashClient();

}  // namespace standins

#endif  // STANDINS_RENDERER_CRASH_CLIENT_WIN_H_
