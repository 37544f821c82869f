// Test support for launcher tests that run kestrel.exe itself: a throw-away install in
// a temporary directory (kestrel.exe, the stand-in sibling library and the stand-in
// main modules in the versioned layout), a way to run it with a chosen environment and
// command line, and readers for what the stand-ins report.
//
//   TestInstall install;
//   ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
//   RunResult run = install.Run(L"--type=gpu-process", {L"KESTREL_STANDIN_EXIT_CODE=5"});
//   EXPECT_EQ(run.exit_code, 5u);
//   EXPECT_EQ(run.report["entry"], "QuasarMain");
#ifndef QUASAR_APP_TEST_TEST_INSTALL_WIN_H_
#define QUASAR_APP_TEST_TEST_INSTALL_WIN_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "test/child_process.h"

namespace quasar::test {

// Where the build put kestrel.exe and the stand-ins (bin\ and bin\standins\).
std::wstring BuildBinDir();
std::wstring StandinPath(const wchar_t* file_name);

enum class ModuleLayout {
  kVersioned,    // <root>\156.0.0.22\quasar.dll
  kBesideExe,    // <root>\quasar.dll
  kNone,         // no main module at all
  kNoEntry,      // <root>\156.0.0.22\quasar.dll that lacks QuasarMain
};

using Report = std::map<std::string, std::string>;
// Parses "key=value" lines.
Report ParseReport(const std::string& text);

struct RunResult {
  std::optional<uint32_t> exit_code;  // nullopt: did not end in time (then killed)
  bool has_report = false;
  Report report;
  std::string log;  // debug.log beside the executable
};

struct RunOptions {
  std::vector<std::wstring> env;  // extra "NAME=value" entries
  uint32_t timeout_ms = 30000;
  std::vector<HANDLE> inherit;
  // STARTUPINFO flags and title for the child (0: none).
  uint32_t startup_flags = 0;
  std::wstring startup_title;
  // The child's current directory (empty: this process's).
  std::wstring working_directory;
  // An inheritable handle that becomes the child's standard output; its standard
  // input and error are then none (null: no standard handles are set).
  HANDLE std_output = nullptr;
};

// A unique install suffix per call, so that concurrently running tests never find
// each other's browsers.
std::wstring UniqueInstallSuffix();

class TestInstall {
 public:
  TestInstall();
  TestInstall(const TestInstall&) = delete;
  TestInstall& operator=(const TestInstall&) = delete;

  // Lays out the install. The stand-in's install suffix is unique to this install.
  [[nodiscard]] bool Create(ModuleLayout layout);
  // Adds <root>\156.0.0.22\ChildModules\<version>\quasar_renderer.dll.
  [[nodiscard]] bool AddRendererModule(const std::wstring& version);

  const std::wstring& root() const { return dir_.path(); }
  std::wstring exe_path() const { return root() + L"\\kestrel.exe"; }
  std::wstring versioned_dir() const;
  const std::wstring& install_suffix() const { return suffix_; }
  // The user-data directory a browser of this install hands off to.
  std::wstring DefaultUserDataDir() const;
  // The environment entries that select this install's stand-in behaviour.
  std::vector<std::wstring> BaseEnvironment() const;
  std::wstring report_path() const { return root() + L"\\report.txt"; }

  // Starts kestrel.exe with `arguments` (after the quoted program) and the base
  // environment plus `options.env`, without waiting.
  [[nodiscard]] std::optional<kestrel_test::ChildProcess> Start(const std::wstring& arguments,
                                                                const RunOptions& options = {});
  // Runs it to the end and collects exit code, report and log.
  [[nodiscard]] RunResult Run(const std::wstring& arguments, const RunOptions& options = {});

  std::string ReadLog() const;
  void DeleteReport() const;

 private:
  kestrel_test::ScopedTempDir dir_;
  std::wstring suffix_;
};

// A CreateProcessW of `command_line` with the given STARTUPINFO flags/title and
// environment (this process's plus `env`).
[[nodiscard]] std::optional<kestrel_test::ChildProcess> StartProcess(
    const std::wstring& command_line, const RunOptions& options);

// A named manual-reset event with a unique name.
struct NamedEvent {
  std::wstring name;
  base::win::ScopedHandle handle;
};
NamedEvent CreateUniqueEvent(const wchar_t* tag);

}  // namespace quasar::test

#endif  // QUASAR_APP_TEST_TEST_INSTALL_WIN_H_
