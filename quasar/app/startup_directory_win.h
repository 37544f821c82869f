// The directory a browser process was started in.
//
// The entry moves a browser into its executable's directory before anything else, so
// that relative paths of its own resolve there. What it hands to a running browser is
// the directory the user started it from ("kestrel.exe page.html" typed in a folder
// means that folder's page), so the entry records it first:
//
//   quasar::RecordStartupDirectory();
//   SetCurrentDirectoryW(executable_directory);
//   ...
//   std::optional<std::wstring> directory = quasar::HandOffDirectory();
#ifndef QUASAR_APP_STARTUP_DIRECTORY_WIN_H_
#define QUASAR_APP_STARTUP_DIRECTORY_WIN_H_

#include <optional>
#include <string>

namespace quasar {

// Records the current directory as the startup directory. Called once, on the first
// thread, before the entry changes the current directory.
void RecordStartupDirectory();

// The recorded startup directory or, when none was recorded, the current directory.
// nullopt when it could not be read or is longer than 259 characters (the hand-off's
// 260-character buffer).
[[nodiscard]] std::optional<std::wstring> HandOffDirectory();

// Forgets a recorded directory (tests of the hand-off in one process).
void ForgetStartupDirectoryForTesting();

}  // namespace quasar

#endif  // QUASAR_APP_STARTUP_DIRECTORY_WIN_H_
