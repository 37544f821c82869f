// The bridge from abseil's fatal raw-log messages to this program's own fatal log
// record, so that an abseil invariant failure ends the process the same way (and with
// the same record) as one of ours.
//
//   InstallFatalLogBridge();   // once, at start-up
#ifndef QUASAR_APP_FATAL_LOG_BRIDGE_H_
#define QUASAR_APP_FATAL_LOG_BRIDGE_H_

namespace quasar {

// Registers the bridge as abseil's abort hook unless a hook is already registered:
// abseil's registration is a compare-and-swap from "none", so a hook registered
// earlier stays in place. Calling this twice is harmless.
void InstallFatalLogBridge();

// The hook: writes a FATAL record at `file`:`line` whose text is "NOTREACHED hit. "
// followed by the message (the text between `prefix_end` and `buf_end`).
void FatalLogBridge(const char* file, int line, const char* buf_start,
                    const char* prefix_end, const char* buf_end);

}  // namespace quasar

#endif  // QUASAR_APP_FATAL_LOG_BRIDGE_H_
