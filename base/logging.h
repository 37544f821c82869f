// Logging and invariant checks for every part of the program.
//
// A record is built as text in memory, given the fixed prefix
//   "[" MMDD "/" HHMMSS "." mmm ":" SEVERITY ":" file ":" line "] "
// and written, when its severity passes the threshold, to the destinations chosen at
// start-up (the log file "debug.log" beside the executable by default). A failed check
// or a FATAL record ends the process through an immediate crash so that the crash
// handler captures the state.
//
//   LOG(INFO) << "opened " << path;
//   PLOG(ERROR) << "CreateFileW";          // appends ": <system text> (0x..)"
//   LOG_CODE(ERROR, status) << "WinHttpSendRequest";
//   VLOG(1) << "About to load main DLL.";
//   CHECK(ptr) << "no pointer";
//   CHECK_EQ(a, b);
//
// Logging never changes errno or the thread's last-error value.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <stddef.h>
#include <stdint.h>

#include <sstream>
#include <string>
#include <type_traits>

namespace logging {

using LogSeverity = int;
constexpr LogSeverity LOGGING_VERBOSE = -1;
constexpr LogSeverity LOGGING_INFO = 0;
constexpr LogSeverity LOGGING_WARNING = 1;
constexpr LogSeverity LOGGING_ERROR = 2;
constexpr LogSeverity LOGGING_FATAL = 3;

// Destination bits.
enum LoggingDestination : uint32_t {
  LOG_NONE = 0,
  LOG_TO_FILE = 1,
  LOG_TO_SYSTEM_DEBUG_LOG = 2,
  LOG_TO_STDERR = 4,
};

struct LoggingSettings {
  uint32_t destinations = LOG_TO_FILE;
  std::wstring log_file_path;  // may be empty
  void* log_file = nullptr;    // an already open HANDLE; may be null
  bool append = false;         // false: an old file at log_file_path is deleted
};

// Applies `settings` (and the --v/--vmodule switches of the process command line when
// it exists). Must run before other threads log. Returns false when a log file path
// was given and could not be opened.
[[nodiscard]] bool ConfigureLogging(const LoggingSettings& settings);

uint32_t GetLoggingDestinations();
int GetMinLogLevel();
void SetMinLogLevel(int level);

// Guard for severity S: S >= minimum severity and, below ERROR, destinations != 0.
bool ShouldCreateLogMessage(LogSeverity severity);
// Verbose level in force for `file` (from --vmodule, else -minimum severity).
int VerboseLevelFor(const char* file);

// The system's text for a Windows error code, followed by " (0x%lX)".
std::string ErrorCodeText(uint32_t code);

// Ends the process by a breakpoint trap followed by an invalid-instruction trap.
[[noreturn]] void HardCrash();
// Raises exception 0xE0000008 (non-continuable) with the requested size and the total
// and available page-file sizes as its three arguments.
[[noreturn]] void TerminateForOutOfMemory(size_t size);

// An unexpected but survivable state was met at `location`: emits the trace scope
// "DumpWithoutCrashing" and records 0 in "Stability.DumpWithoutCrashingStatus".
void RequestDiagnosticDump(const char* location);
// The metrics layer installs the recorder of that histogram here (base cannot depend
// on it). Null means nothing is recorded.
using DiagnosticDumpRecorder = void (*)();
void SetDiagnosticDumpRecorder(DiagnosticDumpRecorder recorder);

// Test seam: called with the complete line of every FATAL record instead of crashing
// when set. Never set in the shipping program. The handler must not return.
using FatalRecordHandler = void (*)(const std::string& line);
void SetFatalRecordHandlerForTesting(FatalRecordHandler handler);

// Formats the prefix for the given values; exposed for tests.
std::string FormatPrefix(const char* file, int line, LogSeverity severity, int month,
                         int day, int hour, int minute, int second, int millisecond);

// One record; written when it is destroyed.
class LogRecord {
 public:
  LogRecord(const char* file, int line, LogSeverity severity);
  // The error-code variant: appends ": " + ErrorCodeText(code) before writing.
  LogRecord(const char* file, int line, LogSeverity severity, uint32_t code);
  // Check failure: FATAL with "Check failed: <condition>. " or, with compared values,
  // "Check failed: <condition> (<a> vs. <b>). ".
  LogRecord(const char* file, int line, const char* condition);
  LogRecord(const char* file, int line, const char* condition, const std::string& a,
            const std::string& b);
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;
  ~LogRecord();

  std::ostream& stream() { return stream_; }
  LogSeverity severity() const { return severity_; }

 private:
  void Init(const char* file, int line);

  LogSeverity severity_;
  std::ostringstream stream_;
  size_t message_start_ = 0;
  bool has_code_ = false;
  uint32_t code_ = 0;
  const char* file_ = "";
  int line_ = 0;
};

// Swallows a stream expression in the disabled branch of the macros.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

template <typename T>
std::string CheckOpValue(const T& v) {
  std::ostringstream s;
  if constexpr (std::is_same_v<T, std::wstring>) {
    s << "<wide>";
  } else if constexpr (std::is_enum_v<T>) {
    s << static_cast<long long>(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    s << "nullptr";
  } else {
    s << v;
  }
  return s.str();
}

uint32_t LastErrorForLogging();

}  // namespace logging

// The severity token is pasted directly in every macro: <windows.h> defines ERROR as a
// macro, and a nested macro would see it expanded.
#define LOG(severity)                                                          \
  !::logging::ShouldCreateLogMessage(::logging::LOGGING_##severity)            \
      ? (void)0                                                                \
      : ::logging::LogMessageVoidify() &                                       \
            ::logging::LogRecord(__FILE__, __LINE__, ::logging::LOGGING_##severity).stream()

#define LOG_IF(severity, cond)                                                 \
  !((cond) && ::logging::ShouldCreateLogMessage(::logging::LOGGING_##severity)) \
      ? (void)0                                                                \
      : ::logging::LogMessageVoidify() &                                       \
            ::logging::LogRecord(__FILE__, __LINE__, ::logging::LOGGING_##severity).stream()

// Error-code records: PLOG takes the thread's last-error value at the statement.
#define LOG_CODE(severity, code)                                                   \
  !::logging::ShouldCreateLogMessage(::logging::LOGGING_##severity)                \
      ? (void)0                                                                    \
      : ::logging::LogMessageVoidify() &                                           \
            ::logging::LogRecord(__FILE__, __LINE__, ::logging::LOGGING_##severity, \
                                 static_cast<uint32_t>(code))                      \
                .stream()
#define PLOG(severity)                                                             \
  !::logging::ShouldCreateLogMessage(::logging::LOGGING_##severity)                \
      ? (void)0                                                                    \
      : ::logging::LogMessageVoidify() &                                           \
            ::logging::LogRecord(__FILE__, __LINE__, ::logging::LOGGING_##severity, \
                                 ::logging::LastErrorForLogging())                 \
                .stream()

#define VLOG_IS_ON(level) ((level) <= ::logging::VerboseLevelFor(__FILE__))
#define VLOG(level)                                                              \
  !VLOG_IS_ON(level) ? (void)0                                                   \
                     : ::logging::LogMessageVoidify() &                          \
                           ::logging::LogRecord(__FILE__, __LINE__, -(level)).stream()

#define CHECK(condition)                                   \
  (condition) ? (void)0                                    \
              : ::logging::LogMessageVoidify() &           \
                    ::logging::LogRecord(__FILE__, __LINE__, #condition).stream()

#define KESTREL_CHECK_OP(op, a, b)                                                   \
  ((a)op(b)) ? (void)0                                                               \
             : ::logging::LogMessageVoidify() &                                      \
                   ::logging::LogRecord(__FILE__, __LINE__, #a " " #op " " #b,       \
                                        ::logging::CheckOpValue(a),                  \
                                        ::logging::CheckOpValue(b))                  \
                       .stream()
#define CHECK_EQ(a, b) KESTREL_CHECK_OP(==, a, b)
#define CHECK_NE(a, b) KESTREL_CHECK_OP(!=, a, b)
#define CHECK_LT(a, b) KESTREL_CHECK_OP(<, a, b)
#define CHECK_LE(a, b) KESTREL_CHECK_OP(<=, a, b)
#define CHECK_GT(a, b) KESTREL_CHECK_OP(>, a, b)
#define CHECK_GE(a, b) KESTREL_CHECK_OP(>=, a, b)

#ifdef NDEBUG
#define DCHECK(condition) \
  true ? (void)0 : ::logging::LogMessageVoidify() & std::ostringstream()
#else
#define DCHECK(condition) CHECK(condition)
#endif

// FATAL with "NOTREACHED hit. " followed by the streamed text.
#define NOTREACHED()                                                                   \
  ::logging::LogMessageVoidify() &                                                     \
      (::logging::LogRecord(__FILE__, __LINE__, ::logging::LOGGING_FATAL).stream()    \
       << "NOTREACHED hit. ")

#endif  // BASE_LOGGING_H_
