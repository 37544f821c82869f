// Loading the main module and calling its entry.
#include "quasar/app/main_dll_loader_win.h"

#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/time/time_win.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_registry_key_win.h"
#include "quasar/app/child_module_version.h"
#include "quasar/app/kestrel_version.h"
#include "quasar/app/main_module_entry.h"
#include "quasar/app/prefetch_module_file_win.h"
#include "quasar/app/registry_string_win.h"
#include "quasar/app/sandbox_kind.h"
#include "quasar/app/sandbox_services_win.h"
#include "quasar/app/super_fast_hash.h"
#include "sandbox/win/src/target_services/target_services_win.h"

namespace quasar {

namespace {

// A file and its entry name travel together, so Launch cannot look up one module's entry in the
// other.
constexpr ModuleDescriptor kMainModule = {kMainModuleFile, kMainModuleEntry};
constexpr ModuleDescriptor kRendererModule = {kRendererModuleFile, kRendererModuleEntry};

// The extension-point-disable mitigation bit, passed to the broker as a mitigation the
// process already started with.
constexpr uint32_t kExtensionPointDisableMitigation = 0x1000;

// What the browser tightens right after recording its starting mitigations.
constexpr uint64_t kBrowserPostStartMitigations = 0x403;

// Source lines that log tooling keys on; they stay fixed when the file changes.
constexpr int kLoadFailedLine = 264;

// The largest int64_t, so no file is longer than this limit.
constexpr int64_t kWholeFile = std::numeric_limits<int64_t>::max();

// Accepts both separators and drops the last one: "C:\\a\\b.dll" gives "C:\\a". A path without a
// separator gives an empty string, which callers test for.
std::wstring DirName(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return {};
  return path.substr(0, slash);
}

bool IsMemoryError(DWORD error) {
  return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
         error == ERROR_COMMITMENT_MINIMUM || error == ERROR_COMMITMENT_LIMIT;
}

// Takes ownership of the heap string in the parameter and frees it when the pre-read ends. The
// result is ignored, since the load does not depend on it.
DWORD WINAPI BackgroundPreReadThread(void* parameter) {
  std::unique_ptr<std::wstring> path(static_cast<std::wstring*>(parameter));
  (void)PrefetchModuleFile(*path, /*as_image=*/true, kWholeFile);
  return 0;
}

// Starts the detached pre-read thread. It owns its copy of the path and is never
// joined; the loader maps the same file meanwhile, which Windows permits.
void StartBackgroundPreRead(const std::wstring& module_path) {
  auto path = std::make_unique<std::wstring>(module_path);
  // Closing this handle on return does not stop the thread. Until creation succeeds the path still
  // belongs to this function, so a failure frees it here.
  base::win::ScopedHandle thread(
      CreateThread(nullptr, 0, &BackgroundPreReadThread, path.get(), 0, nullptr));
  if (thread.is_valid()) {
    (void)path.release();  // the thread frees it
    return;
  }
  const DWORD error = GetLastError();
  if (IsMemoryError(error)) logging::TerminateForOutOfMemory(0);
  // Any other failure only skips the pre-read.
}

}  // namespace

std::wstring ExecutableDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    // When the buffer is too small the call fills it and returns its full size, so only a length
    // below the size is a complete path. The buffer doubles from 260 through 520 and 1040 up to
    // 33280; if even that is too small, the result is empty.
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return DirName(std::wstring(buffer.data(), length));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::wstring RendererModulePath(const CommandLine& command_line, const std::wstring& exe_dir) {
  // The switch value goes into the path only in the form the parser returns. Without a parsed
  // version the result is empty, and Launch then takes the main module.
  std::optional<std::wstring> version =
      ParseChildModuleVersion(command_line.SwitchValueAscii("child-module-version"));
  if (!version || exe_dir.empty()) return {};
  return exe_dir + L"\\" KESTREL_VERSION_WSTRING L"\\ChildModules\\" + *version + L"\\" +
         kRendererModuleFile;
}

std::wstring VersionedModulePath(const std::wstring& exe_dir, const wchar_t* file_name) {
  const std::wstring versioned =
      exe_dir + L"\\" KESTREL_VERSION_WSTRING L"\\" + std::wstring(file_name);
  // Opened just to learn whether the file can be read, and closed on return. Any failure, not only
  // a missing file, selects the path beside the executable; that one is not probed, so a problem
  // there surfaces at the load.
  base::win::ScopedHandle probe(CreateFileW(versioned.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (probe.is_valid()) return versioned;
  return exe_dir + L"\\" + std::wstring(file_name);
}

bool MachineInBackgroundPreReadGroup() {
  base::win::ScopedRegistryKey key;
  // KEY_WOW64_64KEY selects the 64-bit registry view whatever the bitness of this process, so the
  // group does not depend on the build.
  if (base::win::OpenRegistryKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography",
                                 KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegistryString guid = ReadRegistryString(key.get(), L"MachineGuid");
  if (guid.error != ERROR_SUCCESS || guid.value.empty()) return false;
  // The hash takes a length in bytes: 36 characters of two bytes each make 72. The terminator is
  // not counted.
  const uint32_t hash = SuperFastHash(guid.value.data(), guid.value.size() * sizeof(wchar_t));
  return hash % 2 == 0;
}

PreReadMode DecidePreRead(bool is_browser, bool no_pre_read_switch, ChannelKind channel,
                          bool in_background_group) {
  // The switch matters for child processes alone; a browser ignores it and always pre-reads in one
  // of the two ways.
  if (!is_browser) return no_pre_read_switch ? PreReadMode::kNone : PreReadMode::kSynchronous;
  const bool pre_release = channel == ChannelKind::kCanary || channel == ChannelKind::kDev ||
                           channel == ChannelKind::kBeta;
  if (pre_release && in_background_group) return PreReadMode::kBackground;
  return PreReadMode::kSynchronous;
}

MainModuleLoader::MainModuleLoader(const QuasarElfFunctions& elf) : elf_(elf) {}

// Sets at most one of the two service pointers. Launch must have stored process_type_ before this
// runs, because an empty type means the browser.
void MainModuleLoader::FillSandboxInterfaces(SandboxInterfaces* record,
                                             uint32_t starting_mitigations) const {
  const CommandLine& command_line = *CommandLine::ForCurrentProcess();
  // An unsandboxed child leaves with the record untouched, even when a broker spawned it. The
  // browser has an empty type and so passes on.
  if (!process_type_.empty() &&
      SandboxKindForProcess(command_line) == SandboxKind::kUnsandboxed) {
    return;
  }
  if (IsSandboxTargetProcess()) {
    // A child that a broker set up as its target (it wrote the section handle before
    // the child ran) gets the target services.
    record->target_services = sandbox::TargetServicesBase::GetInstance();
    return;
  }
  // Reached by the browser, and also by a child of a sandboxed kind that no broker set up. A null
  // broker leaves nothing more to do.
  sandbox::BrokerServices* broker = BrokerServicesForProcess();
  record->broker_services = broker;
  if (broker == nullptr) return;
  broker->RecordStartingMitigations(starting_mitigations);
  // A mitigation that cannot be applied costs a warning and does not stop the start-up.
  if (!broker->TightenMitigations(kBrowserPostStartMitigations)) {
    LOG(WARNING) << "the browser's post-start mitigations could not all be applied";
  }
}

// Runs on the calling thread from choosing the module until its entry returns. The sandbox record
// is filled before the module is loaded, and the pre-read comes before the load so that the load
// can find the file's pages in memory.
int MainModuleLoader::Launch(HINSTANCE instance, int64_t entry_timestamp) {
  const CommandLine& command_line = *CommandLine::ForCurrentProcess();
  process_type_ = command_line.SwitchValueAscii("type");
  const bool is_browser = process_type_.empty();

  SandboxInterfaces sandbox;
  // The function pointer may be null, as with an empty QuasarElfFunctions; extension points then
  // count as not disabled.
  const bool extension_points_disabled =
      elf_.is_extension_point_disable_set != nullptr && elf_.is_extension_point_disable_set();
  FillSandboxInterfaces(&sandbox,
                        extension_points_disabled ? kExtensionPointDisableMitigation : 0);

  const std::wstring exe_dir = ExecutableDirectory();
  std::wstring renderer_path;
  if (process_type_ == "renderer") renderer_path = RendererModulePath(command_line, exe_dir);
  // A renderer without a usable version runs from the main module, with that module's entry.
  const ModuleDescriptor& descriptor =
      (process_type_ == "renderer" && !renderer_path.empty()) ? kRendererModule : kMainModule;

  std::wstring module_path;
  // The string_view makes this a comparison of text, not of pointers. The renderer path is used as
  // it stands, with no fallback to the executable's directory if the file is missing.
  if (std::wstring_view(descriptor.file_name) == kRendererModuleFile && !renderer_path.empty()) {
    module_path = renderer_path;
  } else {
    module_path = VersionedModulePath(exe_dir, descriptor.file_name);
  }

  // The module's own directory is the current directory while it starts, so that
  // relative paths it opens resolve beside it.
  const std::wstring module_dir = DirName(module_path);
  if (!module_dir.empty()) (void)SetCurrentDirectoryW(module_dir.c_str());

  const ChannelKind channel = InstallDetails::Get().channel_kind();
  const bool pre_release = channel == ChannelKind::kCanary || channel == ChannelKind::kDev ||
                           channel == ChannelKind::kBeta;
  // The short circuit keeps stable and unknown channels from reading the registry at all.
  const bool background_group = pre_release && MachineInBackgroundPreReadGroup();
  // These stay 0 unless the pre-read runs on this thread, and the entry receives them either way.
  int64_t pre_read_start = 0;
  int64_t pre_read_end = 0;
  switch (DecidePreRead(is_browser, command_line.ContainsSwitch("no-pre-read-main-dll"), channel,
                        background_group)) {
    case PreReadMode::kNone:
      break;
    case PreReadMode::kSynchronous:
      pre_read_start = base::NowMicros();
      (void)PrefetchModuleFile(module_path, /*as_image=*/true, kWholeFile);
      pre_read_end = base::NowMicros();
      break;
    case PreReadMode::kBackground:
      StartBackgroundPreRead(module_path);
      break;
  }

  // With this flag and a full path, Windows looks for the module's own dependencies in the
  // module's directory instead of the executable's.
  module_ = LoadLibraryExW(module_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module_ == nullptr) {
    // Saved first, because the logging calls below may change the thread's last error.
    const DWORD error = GetLastError();
    if (logging::ShouldCreateLogMessage(logging::LOGGING_ERROR)) {
      // The record is built by hand rather than with a macro so that it carries the fixed line
      // number and the saved error.
      logging::LogRecord(__FILE__, kLoadFailedLine, logging::LOGGING_ERROR, error).stream()
          << kLoadFailedMessage << WideToUTF8(module_path);
    }
    return kMainModuleLoadFailedExitCode;
  }

  auto entry = reinterpret_cast<MainModuleEntry>(
      reinterpret_cast<void*>(GetProcAddress(module_, descriptor.entry_point)));
  // module_ stays set on this path, so module() can be non-null although Launch returns the
  // failure code.
  if (entry == nullptr) {
    // A module without its entry is as unusable as a missing one; calling the null
    // address would only crash without saying why.
    PLOG(ERROR) << "No entry point " << descriptor.entry_point << " in Quasar DLL "
                << WideToUTF8(module_path);
    return kMainModuleLoadFailedExitCode;
  }
  // The record lives on this stack frame, so the module may use the pointer only until its entry
  // returns.
  return entry(instance, &sandbox, entry_timestamp, pre_read_start, pre_read_end);
}

}  // namespace quasar
