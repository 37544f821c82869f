// Throw-away kestrel.exe installs for launcher tests.
#include "quasar/app/test/test_install_win.h"

#include <atomic>

#include "base/strings/utf_convert.h"
#include "base/win/windows_include.h"
#include "quasar/app/install_details.h"
#include "quasar/app/kestrel_version.h"
#include "quasar/app/user_data_dir_win.h"

namespace quasar::test {

namespace {

// FALSE lets the copy replace an existing file.
[[nodiscard]] bool Copy(const std::wstring& from, const std::wstring& to) {
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

// Results for the parents are ignored, since they often exist already; only the last directory
// decides. For C:\a\b the calls are made on C:, C:\a and then C:\a\b.
[[nodiscard]] bool MakeDirs(const std::wstring& path) {
  size_t pos = 0;
  while ((pos = path.find(L'\\', pos + 1)) != std::wstring::npos) {
    CreateDirectoryW(path.substr(0, pos).c_str(), nullptr);
  }
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Builds the child's environment from this process's own, with `extra` laid over it. Extra entries
// must have the form NAME=value, and a later one replaces an earlier one of the same name.
std::vector<wchar_t> EnvironmentBlock(const std::vector<std::wstring>& extra) {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of terminated strings that ends with an empty one.
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) entries.emplace_back(p);
  FreeEnvironmentStringsW(block);
  for (const std::wstring& e : extra) {
    // The name keeps its '=', so PATH= does not also remove PATHEXT=. The comparison ignores case,
    // as Windows does for variable names.
    const std::wstring name = e.substr(0, e.find(L'=') + 1);
    std::erase_if(entries, [&](const std::wstring& x) {
      return _wcsnicmp(x.c_str(), name.c_str(), name.size()) == 0;
    });
    entries.push_back(e);
  }
  std::vector<wchar_t> out;
  for (const std::wstring& e : entries) {
    out.insert(out.end(), e.begin(), e.end());
    out.push_back(L'\0');
  }
  // This second terminator ends the whole block; CreateProcessW reads on until it finds it.
  out.push_back(L'\0');
  return out;
}

}  // namespace

std::wstring BuildBinDir() {
  std::wstring dir = kestrel_test::SelfDir() + KESTREL_LAUNCHER_TEST_BIN_REL;
  wchar_t full[MAX_PATH * 4];
  // On success the count excludes the terminator, so it is the string's length; a failure returns
  // 0 and gives an empty path.
  DWORD n = GetFullPathNameW(dir.c_str(), MAX_PATH * 4, full, nullptr);
  return std::wstring(full, n);
}

std::wstring StandinPath(const wchar_t* file_name) {
  return BuildBinDir() + L"\\standins\\" + file_name;
}

// Lines are split at the first '=' only, so "a=b=c" gives key a and value b=c. Lines without '='
// are skipped, and a last line needs no newline.
Report ParseReport(const std::string& text) {
  Report report;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return report;
}

// The process id separates test processes running at once, the counter separates installs within
// one process, and the tick remainder helps when a process id is reused later. A tick count of
// 1234567 contributes 34567.
std::wstring UniqueInstallSuffix() {
  static std::atomic<int> counter{0};
  return L" Test" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) +
         L"-" + std::to_wstring(GetTickCount64() % 100000);
}

TestInstall::TestInstall() : suffix_(UniqueInstallSuffix()) {}

std::wstring TestInstall::versioned_dir() const {
  return root() + L"\\" KESTREL_VERSION_WSTRING;
}

bool TestInstall::Create(ModuleLayout layout) {
  if (!dir_.ok()) return false;
  if (!Copy(BuildBinDir() + L"\\kestrel.exe", exe_path())) return false;
  if (!Copy(StandinPath(L"quasar_elf.dll"), root() + L"\\quasar_elf.dll")) return false;
  switch (layout) {
    case ModuleLayout::kVersioned:
      return MakeDirs(versioned_dir()) &&
             Copy(StandinPath(L"quasar.dll"), versioned_dir() + L"\\quasar.dll");
    case ModuleLayout::kBesideExe:
      return Copy(StandinPath(L"quasar.dll"), root() + L"\\quasar.dll");
    case ModuleLayout::kNone:
      return true;
    case ModuleLayout::kNoEntry:
      // The renderer stand-in exports only QuasarRendererMain.
      return MakeDirs(versioned_dir()) &&
             Copy(StandinPath(L"quasar_renderer.dll"), versioned_dir() + L"\\quasar.dll");
  }
  return false;
}

// MakeDirs creates missing parents, so this also works for layouts that did not create the
// versioned directory.
bool TestInstall::AddRendererModule(const std::wstring& version) {
  const std::wstring dir = versioned_dir() + L"\\ChildModules\\" + version;
  return MakeDirs(dir) && Copy(StandinPath(L"quasar_renderer.dll"), dir + L"\\quasar_renderer.dll");
}

// Runs the program's own computation with this install's suffix, the same one that BaseEnvironment
// passes to the child. The payload points to `mode`, which points into suffix_, so all of them
// must live until the computation is done. Empty on failure.
std::wstring TestInstall::DefaultUserDataDir() const {
  quasar::InstallModeRecord mode = {};
  mode.install_suffix = suffix_.c_str();
  quasar::InstallDetailsPayload payload = {};
  payload.mode = &mode;
  quasar::InstallDetails details(&payload);
  std::wstring dir;
  if (!quasar::ComputeDefaultUserDataDir(details, &dir)) return {};
  return dir;
}

// The two empty values are deliberate entries: they replace whatever the test process inherited
// under those names.
std::vector<std::wstring> TestInstall::BaseEnvironment() const {
  return {L"KESTREL_STANDIN_INSTALL_SUFFIX=" + suffix_, L"KESTREL_STANDIN_REPORT=" + report_path(),
          L"KESTREL_STANDIN_CHANNEL=", L"KESTREL_STANDIN_EXTENDED_STABLE="};
}

std::optional<kestrel_test::ChildProcess> StartProcess(const std::wstring& command_line,
                                                       const RunOptions& options) {
  std::vector<wchar_t> env = EnvironmentBlock(options.env);
  // CreateProcessW may write to its command line, so it gets a mutable, terminated copy.
  std::vector<wchar_t> cmd(command_line.begin(), command_line.end());
  cmd.push_back(L'\0');

  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  // lpTitle needs a mutable string that lives until the process is created. The title is ignored
  // when startup_flags is 0.
  std::wstring title = options.startup_title;
  if (options.startup_flags != 0) {
    startup.StartupInfo.dwFlags = options.startup_flags;
    if (!title.empty()) startup.StartupInfo.lpTitle = title.data();
  }
  std::vector<uint8_t> attributes;
  // The attribute list keeps a pointer to this array until CreateProcessW has run.
  std::vector<HANDLE> handles = options.inherit;
  if (options.std_output != nullptr) {
    // With a handle list the child inherits only the handles in it, so the output handle must be
    // listed as well as set in hStdOutput. It must also be inheritable.
    handles.push_back(options.std_output);
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullptr;
    startup.StartupInfo.hStdOutput = options.std_output;
    startup.StartupInfo.hStdError = nullptr;
  }
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  BOOL inherit = FALSE;
  // Without handles the child inherits none. With some, the list limits inheritance to exactly
  // these, so other inheritable handles of the test process do not reach the child and stay open
  // there.
  if (!handles.empty()) {
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports the buffer size that the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return std::nullopt;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::nullopt;
    }
    // Set only once the list is complete; the cleanup after CreateProcessW uses this pointer to
    // tell whether there is a list to delete.
    startup.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    inherit = TRUE;
  }
  PROCESS_INFORMATION info = {};
  // With no application name, the executable is taken from the start of the command line, which is
  // why Start quotes its path.
  const BOOL ok = CreateProcessW(
      nullptr, cmd.data(), nullptr, nullptr, inherit, flags, env.data(),
      options.working_directory.empty() ? nullptr : options.working_directory.c_str(),
      &startup.StartupInfo, &info);
  if (startup.lpAttributeList) DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!ok) return std::nullopt;
  // Both handles pass to the ChildProcess through their scoped owners.
  return kestrel_test::ChildProcess(base::win::ScopedHandle(info.hProcess),
                                    base::win::ScopedHandle(info.hThread), info.dwProcessId,
                                    info.dwThreadId);
}

std::optional<kestrel_test::ChildProcess> TestInstall::Start(const std::wstring& arguments,
                                                             const RunOptions& options) {
  RunOptions with_env = options;
  std::vector<std::wstring> env = BaseEnvironment();
  // The caller's entries come last, so EnvironmentBlock lets them win over the base ones: a
  // channel given in options.env replaces the empty default.
  env.insert(env.end(), options.env.begin(), options.env.end());
  with_env.env = env;
  std::wstring command_line = L"\"" + exe_path() + L"\"";
  if (!arguments.empty()) command_line += L" " + arguments;
  return StartProcess(command_line, with_env);
}

RunResult TestInstall::Run(const std::wstring& arguments, const RunOptions& options) {
  // A report left by an earlier run would otherwise be taken for this one's if the child wrote
  // none.
  DeleteReport();
  RunResult result;
  std::optional<kestrel_test::ChildProcess> child = Start(arguments, options);
  if (!child) return result;
  result.exit_code = child->WaitForExit(options.timeout_ms);
  // After a timeout the child is ended with code 99, but exit_code stays nullopt, so a test sees a
  // timeout and not 99. Report and log are still read.
  if (!result.exit_code) child->Terminate(99);
  if (std::optional<std::string> text = kestrel_test::ReadFileBytes(report_path())) {
    result.has_report = true;
    result.report = ParseReport(*text);
  }
  result.log = ReadLog();
  return result;
}

// A log that cannot be read gives an empty string, the same as an empty log.
std::string TestInstall::ReadLog() const {
  return kestrel_test::ReadFileBytes(root() + L"\\debug.log").value_or("");
}

void TestInstall::DeleteReport() const { DeleteFileW(report_path().c_str()); }

NamedEvent CreateUniqueEvent(const wchar_t* tag) {
  static std::atomic<int> counter{0};
  NamedEvent event;
  event.name = std::wstring(L"KestrelLauncherTest-") + tag + L"-" +
               std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
  // Manual reset and initially unset: once signaled, the event stays so, and a wait that begins
  // later still succeeds. The unique name lets another process open it without meeting another
  // test's event.
  event.handle.Set(CreateEventW(nullptr, TRUE, FALSE, event.name.c_str()));
  return event;
}

}  // namespace quasar::test
