// The logging facility's portable half: record prefix, severity threshold, verbosity
// table, records and fatal records. Holds no platform code: the local time, the error
// state and the sink come from base/logging_platform.h (base/logging_win.cc in the
// program).
#include "base/logging.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/logging_platform.h"

namespace logging {
namespace {

// Patterns keep the order of the vmodule text, because the first match decides. Once the table is
// published through g_vmodule it is read without a lock, so it must not be changed or freed
// afterwards.
struct VerbosityTable {
  struct Pattern {
    std::string pattern;
    int level;
    bool whole_path;
  };
  std::vector<Pattern> patterns;
};

std::atomic<uint32_t> g_destinations{LOG_TO_FILE};
// Verbose levels are negative severities: a threshold of -2 admits VERBOSE2, VERBOSE1 and
// everything above them.
std::atomic<int> g_min_severity{0};
std::atomic<VerbosityTable*> g_vmodule{nullptr};
std::atomic<DiagnosticDumpRecorder> g_dump_recorder{nullptr};
std::atomic<FatalRecordHandler> g_fatal_handler{nullptr};

const char* SeverityName(LogSeverity severity, char* buffer, size_t size) {
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  if (severity >= 0 && severity <= 3) return kNames[severity];
  if (severity > 3) return "UNKNOWN";
  // Severity -2 gives "VERBOSE2". The result then points into the caller's buffer, which must
  // outlive its use.
  snprintf(buffer, size, "VERBOSE%d", -severity);
  return buffer;
}

bool MatchPattern(const char* pattern, const char* text) {
  // '*' any run, '?' any one character, either slash matches either slash.
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') {
    // The rest of the pattern is tried at every suffix, the empty one included, so "a*" matches
    // "a". For "a*c" against "abc" the star first leaves "bc", which fails, then "c", which
    // matches.
    for (const char* t = text;; ++t) {
      if (MatchPattern(pattern + 1, t)) return true;
      if (*t == '\0') return false;
    }
  }
  if (*text == '\0') return false;
  bool same = *pattern == '?' || *pattern == *text ||
              ((*pattern == '/' || *pattern == '\\') && (*text == '/' || *text == '\\'));
  return same && MatchPattern(pattern + 1, text + 1);
}

// True when `text` starts with a decimal integer (an optional sign, then digits).
bool HasLeadingInteger(const std::string& text) {
  size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

VerbosityTable* BuildVerbosityTable(const std::string& vmodule, const std::string& v,
                                    std::string* bad_vmodule, bool* bad_v) {
  auto* table = new VerbosityTable();
  size_t start = 0;
  while (start <= vmodule.size() && !vmodule.empty()) {
    size_t comma = vmodule.find(',', start);
    std::string pair = vmodule.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
    size_t eq = pair.find('=');
    if (eq != std::string::npos && HasLeadingInteger(pair.substr(eq + 1))) {
      std::string pattern = pair.substr(0, eq);
      // atoi stops at the first character that is no digit, so "net=2x" gets level 2.
      // HasLeadingInteger has already turned away "net=", which atoi would read as 0.
      int level = atoi(pair.c_str() + eq + 1);
      bool whole = pattern.find_first_of("/\\") != std::string::npos;
      table->patterns.push_back({pattern, level, whole});
    } else if (!pair.empty()) {
      if (!bad_vmodule->empty()) *bad_vmodule += ',';
      *bad_vmodule += pair;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *bad_v = false;
  if (!v.empty()) {
    char* end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    // The whole text must be a number: "2" stores a threshold of -2, while "2x" sets *bad_v and
    // leaves the threshold alone. The store happens during the build, so it holds even if
    // InstallVerbosityTable then discards the table.
    if (end != v.c_str() && end && *end == '\0') {
      g_min_severity.store(-static_cast<int>(n));
    } else {
      *bad_v = true;
    }
  }
  return table;
}

}  // namespace

namespace internal {

void StoreDestinations(uint32_t destinations) { g_destinations.store(destinations); }

// Clears the one bit in a single atomic step, so a concurrent change to the other destinations is
// not lost.
void DropFileDestination() { g_destinations.fetch_and(~static_cast<uint32_t>(LOG_TO_FILE)); }

bool InstallVerbosityTable(const std::string& vmodule, const std::string& v,
                           std::string* bad_vmodule, bool* bad_v) {
  VerbosityTable* table = BuildVerbosityTable(vmodule, v, bad_vmodule, bad_v);
  VerbosityTable* expected = nullptr;
  // Only the first table is installed; a later one is deleted before any reader can see it. As the
  // installed table is not replaced, VerboseLevelFor can use its pointer without a lock.
  if (g_vmodule.compare_exchange_strong(expected, table)) return true;
  delete table;
  return false;
}

}  // namespace internal

uint32_t GetLoggingDestinations() { return g_destinations.load(); }
int GetMinLogLevel() { return g_min_severity.load(); }
void SetMinLogLevel(int level) { g_min_severity.store(level); }

bool ShouldCreateLogMessage(LogSeverity severity) {
  if (severity < g_min_severity.load(std::memory_order_relaxed)) return false;
  // With no destination, lesser records are not worth building. Errors and above are still made,
  // because a fatal record has to exist for its destructor to end the process.
  return severity >= LOGGING_ERROR || g_destinations.load(std::memory_order_relaxed) != 0;
}

int VerboseLevelFor(const char* file) {
  VerbosityTable* table = g_vmodule.load(std::memory_order_acquire);
  int fallback = -g_min_severity.load(std::memory_order_relaxed);
  if (!table || table->patterns.empty()) return fallback;
  std::string path = file ? file : "";
  size_t slash = path.find_last_of("/\\");
  std::string module = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = module.rfind('.');
  if (dot != std::string::npos) module.resize(dot);
  // "ui/view-inl.h" is cut to "view-inl" and then to "view", so the pattern "view" also covers the
  // -inl header. The extension has to go first, or this suffix test would not match.
  if (module.size() >= 4 && module.compare(module.size() - 4, 4, "-inl") == 0) {
    module.resize(module.size() - 4);
  }
  for (const auto& p : table->patterns) {
    const std::string& target = p.whole_path ? path : module;
    // The first matching level is returned even when it is below the fallback, so a pattern can
    // quiet a module as well as open it up.
    if (MatchPattern(p.pattern.c_str(), target.c_str())) return p.level;
  }
  return fallback;
}

void RequestDiagnosticDump(const char* location) {
  // The trace scope "DumpWithoutCrashing" goes to the tracing service, which this
  // executable does not carry; the histogram is what remains observable.
  (void)location;
  // The pointer is loaded once into a local, so a concurrent change cannot slip in between the
  // null test and the call.
  if (DiagnosticDumpRecorder recorder = g_dump_recorder.load()) recorder();
}

void SetDiagnosticDumpRecorder(DiagnosticDumpRecorder recorder) { g_dump_recorder.store(recorder); }

void SetFatalRecordHandlerForTesting(FatalRecordHandler handler) { g_fatal_handler.store(handler); }

std::string FormatPrefix(const char* file, int line, LogSeverity severity, int month, int day,
                         int hour, int minute, int second, int millisecond) {
  const char* shown = file ? file : "";
  // Six characters is the length of "../../", so "../../base/a.cc" is shown as "base/a.cc". A
  // shorter text that starts with a dot becomes empty, which keeps the pointer inside the string.
  if (shown[0] == '.') {
    size_t len = strlen(shown);
    shown += len < 6 ? len : 6;
  }
  char name[32];
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "[%02d%02d/%02d%02d%02d.%03d:%s:", month, day, hour, minute,
           second, millisecond, SeverityName(severity, name, sizeof(name)));
  std::string out = buffer;
  // The path is appended to the string and not formatted into the fixed buffer, so a long one is
  // not cut.
  out += shown;
  snprintf(buffer, sizeof(buffer), ":%d] ", line);
  out += buffer;
  return out;
}

LogRecord::LogRecord(const char* file, int line, LogSeverity severity) : severity_(severity) {
  Init(file, line);
}

// The code is only stored here; the destructor writes its text, so that it follows whatever the
// caller streams in.
LogRecord::LogRecord(const char* file, int line, LogSeverity severity, uint32_t code)
    : severity_(severity), has_code_(true), code_(code) {
  Init(file, line);
}

// A failed condition is built as a fatal record, so destroying it does not return to the caller.
LogRecord::LogRecord(const char* file, int line, const char* condition)
    : severity_(LOGGING_FATAL) {
  Init(file, line);
  stream_ << "Check failed: " << condition << ". ";
}

LogRecord::LogRecord(const char* file, int line, const char* condition, const std::string& a,
                     const std::string& b)
    : severity_(LOGGING_FATAL) {
  Init(file, line);
  stream_ << "Check failed: " << condition << " (" << a << " vs. " << b << "). ";
}

void LogRecord::Init(const char* file, int line) {
  // Declared first, so it is constructed before the clock is read and destroyed after the other
  // locals.
  internal::ErrorStateKeeper keep;
  file_ = file ? file : "";
  line_ = line;
  internal::LocalTime t = internal::CurrentLocalTime();
  stream_ << FormatPrefix(file_, line, severity_, t.month, t.day, t.hour, t.minute, t.second,
                          t.millisecond);
  // Marks where the prefix ends. The condition constructors add "Check failed" after Init, so that
  // text counts as part of the message.
  message_start_ = static_cast<size_t>(stream_.tellp());
}

LogRecord::~LogRecord() {
  internal::ErrorStateKeeper keep;
  if (has_code_) stream_ << ": " << ErrorCodeText(code_);
  stream_ << "\n";
  std::string line = stream_.str();
  // The record is written before the fatal branch, since nothing after HardCrash would get the
  // chance.
  internal::WriteRecord(line, g_destinations.load(), severity_);
  if (severity_ == LOGGING_FATAL) {
    // Kept on the stack so that the crash dump carries the message.
    char evidence[1024];
    // At most 1023 bytes are copied, which leaves room for the terminator; a longer message is cut
    // in this copy only.
    size_t n = line.size() < sizeof(evidence) - 1 ? line.size() : sizeof(evidence) - 1;
    memcpy(evidence, line.data(), n);
    evidence[n] = '\0';
    volatile char* keep_evidence = evidence;
    (void)keep_evidence;
    // The handler receives the full line, and if it returns, the process still ends in HardCrash.
    if (FatalRecordHandler handler = g_fatal_handler.load()) handler(line);
    HardCrash();
  }
}

}  // namespace logging
