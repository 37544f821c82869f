// The logging facility's Windows half: the log file and the other sinks, the local
// time, the last-error value, the system's error texts and the crash primitives. The
// prefix, the verbosity table and the records are portable (base/logging.cc).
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
#include "base/logging_platform.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_local_memory_win.h"
#include "base/win/scoped_srw_lock_win.h"
#include "base/win/windows_include.h"

namespace logging {
namespace {

// The log file. Opened on the first record that reaches it; writes are single
// WriteFile calls on an append handle, so records of different threads do not
// interleave within a line.
// Guards opening and the name, never held while writing.
ABSL_CONST_INIT base::win::SrwLock g_log_file_lock;
std::wstring* g_log_file_name ABSL_GUARDED_BY(g_log_file_lock)
    ABSL_PT_GUARDED_BY(g_log_file_lock) = nullptr;  // never freed
// Null means not open. Records read it without the lock, but it is changed under the lock.
std::atomic<HANDLE> g_log_file{nullptr};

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
    name = name.substr(0, name.find_last_of(L'\\') + 1);
    g_log_file_name = new std::wstring(name + L"debug.log");
  }
  if (!(GetLoggingDestinations() & LOG_TO_FILE)) return true;
  HANDLE h = TryOpen(*g_log_file_name);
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

// The destinations and the log file of `settings`.
bool ConfigureDestinations(const LoggingSettings& settings) {
  internal::StoreDestinations(settings.destinations);
  // abseil 20220623 has no logging library of its own to initialise (only raw
  // logging, which needs none).
  if (!(settings.destinations & LOG_TO_FILE)) return true;
  base::win::ScopedSrwLock hold(&g_log_file_lock);
  if (HANDLE old = g_log_file.exchange(nullptr)) {
    base::win::ScopedHandle closing(old);
    if (!g_log_file_name) internal::DropFileDestination();
  }
  bool has_handle = settings.log_file != nullptr;
  bool has_path = !settings.log_file_path.empty();
  CHECK(has_handle != has_path) << "give a log file handle or a path";
  if (has_handle) {
    g_log_file.store(static_cast<HANDLE>(settings.log_file));
    return true;
  }
  if (!g_log_file_name) g_log_file_name = new std::wstring();
  *g_log_file_name = settings.log_file_path;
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
      installed = internal::InstallVerbosityTable(vmodule, v, &bad_vmodule, &bad_v);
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

namespace internal {

ErrorStateKeeper::ErrorStateKeeper() : errno_(errno), last_error_(GetLastError()) {}

ErrorStateKeeper::~ErrorStateKeeper() {
  errno = errno_;
  SetLastError(last_error_);
}

LocalTime CurrentLocalTime() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return {t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

void WriteRecord(const std::string& line, uint32_t destinations, LogSeverity severity) {
  if (destinations & LOG_TO_SYSTEM_DEBUG_LOG) OutputDebugStringA(line.c_str());
  if ((destinations & LOG_TO_STDERR) ||
      ((destinations == 0 || destinations == LOG_TO_FILE) && severity >= LOGGING_ERROR)) {
    WriteToStderr(line);
  }
  if (destinations & LOG_TO_FILE) {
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
}

}  // namespace internal

}  // namespace logging
