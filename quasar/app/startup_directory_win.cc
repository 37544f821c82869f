// The directory a browser process was started in.
#include "quasar/app/startup_directory_win.h"

#include "base/win/windows_include.h"

namespace quasar {

namespace {

enum class State { kNotRecorded, kRecorded, kUnreadable };

// Written once on the first thread before any other thread of the entry runs.
State g_state = State::kNotRecorded;
wchar_t g_directory[MAX_PATH] = {};
DWORD g_length = 0;

// GetCurrentDirectoryW into a 260-character buffer; a result outside 1..259 is a
// failure (MAX_PATH or more is the size that a longer directory would need).
bool ReadCurrentDirectory(wchar_t (&buffer)[MAX_PATH], DWORD* length) {
  *length = GetCurrentDirectoryW(MAX_PATH, buffer);
  return *length != 0 && *length < MAX_PATH;
}

}  // namespace

void RecordStartupDirectory() {
  const DWORD last_error = GetLastError();
  g_state = ReadCurrentDirectory(g_directory, &g_length) ? State::kRecorded : State::kUnreadable;
  SetLastError(last_error);
}

std::optional<std::wstring> HandOffDirectory() {
  switch (g_state) {
    case State::kRecorded:
      return std::wstring(g_directory, g_length);
    case State::kUnreadable:
      return std::nullopt;
    case State::kNotRecorded:
      break;
  }
  wchar_t directory[MAX_PATH] = {};
  DWORD length = 0;
  if (!ReadCurrentDirectory(directory, &length)) return std::nullopt;
  return std::wstring(directory, length);
}

void ForgetStartupDirectoryForTesting() {
  g_state = State::kNotRecorded;
  g_length = 0;
}

}  // namespace quasar
