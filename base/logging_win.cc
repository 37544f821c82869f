// The logging facility: record prefix, destinations, verbosity table, fatal records.
#include "base/logging.h"

#include <errno.h>
#include <io.h>
#include <stdio.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "base/command_line.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_local_memory_win.h"
#include "base/win/scoped_srw_lock_win.h"
#include "base/win/windows_include.h"

namespace logging {
namespace {

// Filled by BuildVerbosityTable before it is published and left unchanged afterwards, so
// VerboseLevelFor can walk it without a lock. Order counts: the first matching pattern decides.
struct VerbosityTable {
  struct Pattern {
    std::string pattern;
    int level;
    // Set when the pattern holds a slash; it is then matched against the full path of the source
    // file instead of the bare module name.
    bool whole_path;
  };
  std::vector<Pattern> patterns;
};

std::atomic<uint32_t> g_destinations{LOG_TO_FILE};
// Verbose levels are stored negated: --v=2 puts -2 here, which lets a record of severity -2 reach
// the threshold.
std::atomic<int> g_min_severity{0};
// Set once by ConfigureLogging and not freed afterwards, since a reader may hold the pointer at
// any time.
std::atomic<VerbosityTable*> g_vmodule{nullptr};
std::atomic<DiagnosticDumpRecorder> g_dump_recorder{nullptr};
std::atomic<FatalRecordHandler> g_fatal_handler{nullptr};

// The log file. Opened on the first record that reaches it; writes are single
// WriteFile calls on an append handle, so records of different threads do not
// interleave within a line.
// Guards opening and the name, never held while writing.
ABSL_CONST_INIT base::win::SrwLock g_log_file_lock;
std::wstring* g_log_file_name ABSL_GUARDED_BY(g_log_file_lock)
    ABSL_PT_GUARDED_BY(g_log_file_lock) = nullptr;  // never freed
// Null means not open. Records read it without the lock, but it is changed under the lock.
std::atomic<HANDLE> g_log_file{nullptr};

// Preserves errno and the last-error value across a scope.
class ErrorPreserver {
 public:
  ErrorPreserver() : errno_(errno), last_error_(GetLastError()) {}
  ~ErrorPreserver() {
    errno = errno_;
    SetLastError(last_error_);
  }

 private:
  int errno_;
  DWORD last_error_;
};

// For a negative severity the result points into buffer, which must then outlive its use; -2 gives
// "VERBOSE2".
const char* SeverityName(LogSeverity severity, char* buffer, size_t size) {
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  if (severity >= 0 && severity <= 3) return kNames[severity];
  if (severity > 3) return "UNKNOWN";
  snprintf(buffer, size, "VERBOSE%d", -severity);
  return buffer;
}

[[nodiscard]] HANDLE TryOpen(const std::wstring& name) {
  // Append access without general write access makes each WriteFile land at the end of the file,
  // and OPEN_ALWAYS keeps what is already there.
  HANDLE h = CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Opens the log file if needed.
[[nodiscard]] bool OpenLogFileLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_log_file_lock) {
  if (g_log_file.load()) return true;
  if (!g_log_file_name) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, n < MAX_PATH ? n : 0);
    // Without a backslash find_last_of gives npos, and npos + 1 is 0, so the name becomes plain
    // "debug.log". The same happens for a path that did not fit in MAX_PATH, where name starts
    // empty.
    name = name.substr(0, name.find_last_of(L'\\') + 1);
    g_log_file_name = new std::wstring(name + L"debug.log");
  }
  if (!(g_destinations.load() & LOG_TO_FILE)) return true;
  HANDLE h = TryOpen(*g_log_file_name);
  // When the chosen file cannot be opened, even one named in the settings, "debug.log" in the
  // current directory is tried and its path replaces the stored name.
  if (!h) {
    wchar_t dir[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, dir);
    if (n == 0 || n >= MAX_PATH) return false;
    std::wstring name(dir, n);
    if (name.back() != L'\\') name += L'\\';
    *g_log_file_name = name + L"debug.log";
    h = TryOpen(*g_log_file_name);
    if (!h) return false;
  }
  g_log_file.store(h);
  return true;
}

void WriteToStderr(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  // _write may take fewer bytes than offered, so the loop goes on with the rest. An error or a
  // zero count ends it, which drops the remainder.
  while (left > 0) {
    int n = _write(2, p, static_cast<unsigned>(left));
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The pattern has to cover the whole text, and case counts: "net*" matches "net_log" but not
// "my_net".
bool MatchPattern(const char* pattern, const char* text) {
  // '*' any run, '?' any one character, either slash matches either slash.
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') {
    // Tries the rest of the pattern at each position, the end included, so that "*" can also stand
    // for an empty run.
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

// The table from --vmodule and --v. Entries of --vmodule without "=" or without a
// level, and a --v that is not a decimal integer, are left out; `bad_vmodule` gets
// the left-out entries (joined by ",") and `bad_v` is set for such a --v.
VerbosityTable* BuildVerbosityTable(const std::string& vmodule, const std::string& v,
                                    std::string* bad_vmodule, bool* bad_v) {
  auto* table = new VerbosityTable();
  size_t start = 0;
  // Walks the comma-separated pairs. For "a=1,b,c=x" the table gets "a" at level 1 and bad_vmodule
  // becomes "b,c=x". Empty pairs, as between two adjacent commas, are passed over without being
  // reported.
  while (start <= vmodule.size() && !vmodule.empty()) {
    size_t comma = vmodule.find(',', start);
    std::string pair = vmodule.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
    size_t eq = pair.find('=');
    if (eq != std::string::npos && HasLeadingInteger(pair.substr(eq + 1))) {
      std::string pattern = pair.substr(0, eq);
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
    // The number must reach the end of the text, so "2x" is refused here, although a --vmodule
    // level of "2x" is read as 2.
    if (end != v.c_str() && end && *end == '\0') {
      // The threshold takes effect here, even if the caller then finds a table already installed
      // and deletes this one.
      g_min_severity.store(-static_cast<int>(n));
    } else {
      *bad_v = true;
    }
  }
  return table;
}

// The destinations and the log file of `settings`.
bool ConfigureDestinations(const LoggingSettings& settings) {
  // Stored before the file is opened, because OpenLogFileLocked opens nothing while LOG_TO_FILE is
  // clear.
  g_destinations.store(settings.destinations);
  // abseil 20220623 has no logging library of its own to initialise (only raw
  // logging, which needs none).
  if (!(settings.destinations & LOG_TO_FILE)) return true;
  base::win::ScopedSrwLock hold(&g_log_file_lock);
  // Clearing the shared handle first sends a record that finds null to the lock, where it waits
  // until this call has finished.
  if (HANDLE old = g_log_file.exchange(nullptr)) {
    base::win::ScopedHandle closing(old);
    if (!g_log_file_name) g_destinations.fetch_and(~static_cast<uint32_t>(LOG_TO_FILE));
  }
  bool has_handle = settings.log_file != nullptr;
  bool has_path = !settings.log_file_path.empty();
  CHECK(has_handle != has_path) << "give a log file handle or a path";
  if (has_handle) {
    // The log takes this handle over: the next call that sets up a file gives it to a
    // ScopedHandle, like one opened here.
    g_log_file.store(static_cast<HANDLE>(settings.log_file));
    return true;
  }
  if (!g_log_file_name) g_log_file_name = new std::wstring();
  *g_log_file_name = settings.log_file_path;
  // Opening with OPEN_ALWAYS would keep the old content, so the file is deleted first. The result
  // is ignored because there may be no old file.
  if (!settings.append) DeleteFileW(g_log_file_name->c_str());
  return OpenLogFileLocked();
}

}  // namespace

uint32_t LastErrorForLogging() { return GetLastError(); }

bool ConfigureLogging(const LoggingSettings& settings) {
  std::string vmodule, v, bad_vmodule;
  bool bad_v = false;
  bool installed = false;
  if (const CommandLine* cl = CommandLine::ForCurrentProcess()) {
    if (cl->ContainsSwitch("v") || cl->ContainsSwitch("vmodule")) {
      vmodule = cl->SwitchValueAscii("vmodule");
      v = cl->SwitchValueAscii("v");
      VerbosityTable* table = BuildVerbosityTable(vmodule, v, &bad_vmodule, &bad_v);
      VerbosityTable* expected = nullptr;
      // The first table stays. A later call finds a non-null pointer, the exchange fails, and it
      // deletes its own table, which no other thread has seen.
      installed = g_vmodule.compare_exchange_strong(expected, table);
      if (!installed) delete table;
    }
  }
  bool configured = ConfigureDestinations(settings);
  // Told once, by the call that installed the table, and only now, so that the
  // record reaches the destinations just set.
  if (installed && !bad_vmodule.empty()) {
    LOG(WARNING) << "ignoring unsupported --vmodule entries \"" << bad_vmodule
                 << "\" of \"" << vmodule << "\"";
  }
  if (installed && bad_v) LOG(WARNING) << "ignoring unsupported --v value \"" << v << "\"";
  return configured;
}

uint32_t GetLoggingDestinations() { return g_destinations.load(); }
int GetMinLogLevel() { return g_min_severity.load(); }
void SetMinLogLevel(int level) { g_min_severity.store(level); }

bool ShouldCreateLogMessage(LogSeverity severity) {
  if (severity < g_min_severity.load(std::memory_order_relaxed)) return false;
  // Without a destination, records below ERROR are not even built. From ERROR up they still are,
  // because the LogRecord destructor then sends them to stderr.
  return severity >= LOGGING_ERROR || g_destinations.load(std::memory_order_relaxed) != 0;
}

// Reduces a path such as "base/win/foo-inl.h" to the module name "foo" and looks for the first
// matching pattern. A match replaces the fallback in either direction, so a pattern can make one
// file louder or quieter than --v does.
int VerboseLevelFor(const char* file) {
  // The acquire load pairs with the exchange in ConfigureLogging, so the patterns are seen
  // complete.
  VerbosityTable* table = g_vmodule.load(std::memory_order_acquire);
  int fallback = -g_min_severity.load(std::memory_order_relaxed);
  if (!table || table->patterns.empty()) return fallback;
  std::string path = file ? file : "";
  size_t slash = path.find_last_of("/\\");
  std::string module = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = module.rfind('.');
  if (dot != std::string::npos) module.resize(dot);
  if (module.size() >= 4 && module.compare(module.size() - 4, 4, "-inl") == 0) {
    module.resize(module.size() - 4);
  }
  for (const auto& p : table->patterns) {
    const std::string& target = p.whole_path ? path : module;
    if (MatchPattern(p.pattern.c_str(), target.c_str())) return p.level;
  }
  return fallback;
}

std::string ErrorCodeText(uint32_t code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_FROM_SYSTEM,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Read at once, before another call can change it; it is used only when no text was found.
  DWORD error = GetLastError();
  base::win::ScopedLocalMemory<wchar_t> owned(buffer);
  char tail[64];
  if (n == 0 || !buffer) {
    snprintf(tail, sizeof(tail), "Error (0x%lX) while retrieving error. (0x%lX)",
             static_cast<unsigned long>(error), static_cast<unsigned long>(code));
    return tail;
  }
  // Runs of white space holding a line break are removed; other runs become one space.
  std::wstring text(buffer, n);
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    if (iswspace(text[i])) {
      size_t j = i;
      bool line_break = false;
      while (j < text.size() && iswspace(text[j])) {
        if (text[j] == L'\r' || text[j] == L'\n') line_break = true;
        ++j;
      }
      // For "Access is denied." followed by a line end, code 5, the line end is dropped here and
      // the result is "Access is denied. (0x5)".
      if (!line_break) out += L' ';
      i = j;
    } else {
      out += text[i++];
    }
  }
  size_t b = out.find_first_not_of(L' ');
  size_t e = out.find_last_not_of(L' ');
  out = b == std::wstring::npos ? std::wstring() : out.substr(b, e - b + 1);
  snprintf(tail, sizeof(tail), " (0x%lX)", static_cast<unsigned long>(code));
  return WideToUTF8(out) + tail;
}

void HardCrash() {
  // int3 then ud2: the breakpoint is what a crash report shows; the invalid
  // instruction guarantees the end if a debugger continues past it.
  __asm__ volatile("int3");
  __builtin_trap();
}

void TerminateForOutOfMemory(size_t size) {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  // The two page-file sizes stay at -1 when the memory status cannot be read.
  ULONG_PTR args[3] = {static_cast<ULONG_PTR>(size), static_cast<ULONG_PTR>(-1),
                       static_cast<ULONG_PTR>(-1)};
  if (GlobalMemoryStatusEx(&status)) {
    args[1] = static_cast<ULONG_PTR>(status.ullTotalPageFile);
    args[2] = static_cast<ULONG_PTR>(status.ullAvailPageFile);
  }
  RaiseException(0xE0000008, EXCEPTION_NONCONTINUABLE, 3, args);
  // Keeps the [[noreturn]] promise should RaiseException come back.
  HardCrash();
}

void RequestDiagnosticDump(const char* location) {
  // The trace scope "DumpWithoutCrashing" goes to the tracing service, which this
  // executable does not carry; the histogram is what remains observable.
  (void)location;
  // Loaded once, so the pointer tested is the pointer called even if another thread replaces it in
  // between.
  if (DiagnosticDumpRecorder recorder = g_dump_recorder.load()) recorder();
}

void SetDiagnosticDumpRecorder(DiagnosticDumpRecorder recorder) { g_dump_recorder.store(recorder); }

void SetFatalRecordHandlerForTesting(FatalRecordHandler handler) { g_fatal_handler.store(handler); }

std::string FormatPrefix(const char* file, int line, LogSeverity severity, int month, int day,
                         int hour, int minute, int second, int millisecond) {
  const char* shown = file ? file : "";
  // Cuts the six characters of "../../", turning "../../base/a.cc" into "base/a.cc". A name that
  // starts with a dot and is shorter than six becomes empty.
  if (shown[0] == '.') {
    size_t len = strlen(shown);
    shown += len < 6 ? len : 6;
  }
  char name[32];
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "[%02d%02d/%02d%02d%02d.%03d:%s:", month, day, hour, minute,
           second, millisecond, SeverityName(severity, name, sizeof(name)));
  std::string out = buffer;
  out += shown;
  snprintf(buffer, sizeof(buffer), ":%d] ", line);
  out += buffer;
  return out;
}

LogRecord::LogRecord(const char* file, int line, LogSeverity severity) : severity_(severity) {
  Init(file, line);
}

// The code is only stored here. Its text is looked up in the destructor, so it lands after
// whatever the caller streamed.
LogRecord::LogRecord(const char* file, int line, LogSeverity severity, uint32_t code)
    : severity_(severity), has_code_(true), code_(code) {
  Init(file, line);
}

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
  ErrorPreserver preserve;
  file_ = file ? file : "";
  line_ = line;
  SYSTEMTIME t;
  GetLocalTime(&t);
  stream_ << FormatPrefix(file_, line, severity_, t.wMonth, t.wDay, t.wHour, t.wMinute,
                          t.wSecond, t.wMilliseconds);
  message_start_ = static_cast<size_t>(stream_.tellp());
}

LogRecord::~LogRecord() {
  // Declared first and so destroyed last: errno and the last-error value are restored after the
  // writes below have changed them.
  ErrorPreserver preserve;
  if (has_code_) stream_ << ": " << ErrorCodeText(code_);
  stream_ << "\n";
  std::string line = stream_.str();
  uint32_t destinations = g_destinations.load();
  if (destinations & LOG_TO_SYSTEM_DEBUG_LOG) OutputDebugStringA(line.c_str());
  // With no destination, or the file alone, ERROR and above also go to stderr; with the debug log
  // as the sole destination they do not.
  if ((destinations & LOG_TO_STDERR) ||
      ((destinations == 0 || destinations == LOG_TO_FILE) && severity_ >= LOGGING_ERROR)) {
    WriteToStderr(line);
  }
  if (destinations & LOG_TO_FILE) {
    // An open file is used without the lock. While the handle is null, each record makes its own
    // attempt to open the file.
    HANDLE h = g_log_file.load();
    if (!h) {
      base::win::ScopedSrwLock hold(&g_log_file_lock);
      // The handle is re-read below; a failure to open cannot itself be logged.
      (void)OpenLogFileLocked();
      h = g_log_file.load();
    }
    if (h) {
      DWORD written = 0;
      WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
  }
  if (severity_ == LOGGING_FATAL) {
    // Kept on the stack so that the crash dump carries the message.
    char evidence[1024];
    size_t n = line.size() < sizeof(evidence) - 1 ? line.size() : sizeof(evidence) - 1;
    memcpy(evidence, line.data(), n);
    evidence[n] = '\0';
    volatile char* keep = evidence;
    (void)keep;
    // Runs after the record has been written; HardCrash still follows if the handler returns.
    if (FatalRecordHandler handler = g_fatal_handler.load()) handler(line);
    HardCrash();
  }
}

}  // namespace logging
