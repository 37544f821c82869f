// The logging facility's host half, for the host build that runs the portable code
// under the sanitizers (cmake/host/): records go to standard error and to a file named
// by its path (none to the system debug log, which the host lacks), the local time
// comes from the C library, there is no last-error value, and the crash primitives
// trap.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "base/logging.h"
#include "base/logging_platform.h"
#include "base/strings/utf_convert.h"

namespace logging {
namespace {

std::mutex g_file_lock;
FILE* g_file = nullptr;  // guarded by g_file_lock

void WriteToStderr(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(2, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

namespace internal {

ErrorStateKeeper::ErrorStateKeeper() : errno_(errno), last_error_(0) {}

// The host has no last-error value apart from errno.
ErrorStateKeeper::~ErrorStateKeeper() {
  errno = errno_;
  (void)last_error_;
}

LocalTime CurrentLocalTime() {
  timeval now = {};
  gettimeofday(&now, nullptr);
  tm parts = {};
  localtime_r(&now.tv_sec, &parts);
  return {parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
          static_cast<int>(now.tv_usec / 1000)};
}

void WriteRecord(const std::string& line, uint32_t destinations, LogSeverity severity) {
  // The host has no system debug log: records for it alone go nowhere (the fuzz
  // targets choose that to keep a parser's error records off their output).
  if ((destinations & LOG_TO_STDERR) ||
      ((destinations == 0 || destinations == LOG_TO_FILE) && severity >= LOGGING_ERROR)) {
    WriteToStderr(line);
  }
  if (destinations & LOG_TO_FILE) {
    std::lock_guard<std::mutex> hold(g_file_lock);
    if (g_file) {
      fwrite(line.data(), 1, line.size(), g_file);
      fflush(g_file);
    }
  }
}

}  // namespace internal

uint32_t LastErrorForLogging() { return static_cast<uint32_t>(errno); }

// The host build has no process command line object: --v and --vmodule are not read.
bool ConfigureLogging(const LoggingSettings& settings) {
  internal::StoreDestinations(settings.destinations);
  if (!(settings.destinations & LOG_TO_FILE)) return true;
  std::lock_guard<std::mutex> hold(g_file_lock);
  if (g_file) {
    fclose(g_file);
    g_file = nullptr;
  }
  if (settings.log_file_path.empty()) {
    internal::DropFileDestination();
    return true;
  }
  // Paths are written the Windows way by the code that names them.
  std::string path = WideToUTF8(settings.log_file_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  g_file = fopen(path.c_str(), settings.append ? "a" : "w");
  return g_file != nullptr;
}

std::string ErrorCodeText(uint32_t code) {
  char tail[64];
  snprintf(tail, sizeof(tail), "error %u (0x%X)", code, code);
  return tail;
}

void HardCrash() { __builtin_trap(); }

void TerminateForOutOfMemory(size_t size) {
  fprintf(stderr, "out of memory allocating %zu bytes\n", size);
  HardCrash();
}

}  // namespace logging
