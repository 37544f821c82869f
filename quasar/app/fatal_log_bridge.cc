// abseil's abort hook, pointed at this program's fatal log.
#include "quasar/app/fatal_log_bridge.h"

#include <atomic>
#include <string_view>

#include "absl/base/internal/raw_logging.h"
#include "base/logging.h"

namespace quasar {

namespace {

// abseil keeps the first hook it is given and offers no way to read it back; this
// flag remembers whether it was ours, so a second install is a no-op instead of a
// conflicting registration (which abseil treats as a programming error).
std::atomic<bool> g_installed{false};

}  // namespace

void FatalLogBridge(const char* file, int line, const char* buf_start,
                    const char* prefix_end, const char* buf_end) {
  std::string_view message;
  if (prefix_end != nullptr && buf_end != nullptr && buf_end >= prefix_end) {
    message = std::string_view(prefix_end, static_cast<size_t>(buf_end - prefix_end));
    // The buffer's terminating null and the line feed abseil adds are not message text.
    while (!message.empty() && (message.back() == '\0' || message.back() == '\n')) {
      message.remove_suffix(1);
    }
  }
  logging::LogRecord(file != nullptr ? file : "", line, logging::LOGGING_FATAL).stream()
      << "NOTREACHED hit. " << message;
}

void InstallFatalLogBridge() {
  bool expected = false;
  if (g_installed.compare_exchange_strong(expected, true)) {
    absl::raw_logging_internal::RegisterAbortHook(&FatalLogBridge);
  }
}

}  // namespace quasar
