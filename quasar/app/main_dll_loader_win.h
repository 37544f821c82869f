// MainModuleLoader: picks the browser's main module (or a renderer's child module) in
// the versioned directory beside the executable, prepares the sandbox record, pre-reads
// the module file, loads it and calls its entry. The entry's result is the process's
// exit code.
//
//   MainModuleLoader loader(elf_functions);
//   int rc = loader.Launch(instance, entry_timestamp);   // 7 when the module is missing
//
// Module layout, with <dir> the directory that holds the executable:
//   <dir>\156.0.0.22\quasar.dll                                    the main module
//   <dir>\quasar.dll                                               used when the above is missing
//   <dir>\156.0.0.22\ChildModules\<version>\quasar_renderer.dll    --type=renderer
//                                                                  --child-module-version=<version>
// Destroying the loader does not unload the module.
#ifndef QUASAR_APP_MAIN_DLL_LOADER_WIN_H_
#define QUASAR_APP_MAIN_DLL_LOADER_WIN_H_

#include <stdint.h>

#include <optional>
#include <string>

#include "base/command_line.h"
#include "base/win/windows_include.h"
#include "quasar/app/install_details.h"
#include "quasar/app/quasar_elf_functions.h"
#include "quasar/app/sandbox_interfaces.h"

namespace quasar {

struct ModuleDescriptor {
  const wchar_t* file_name;
  const char* entry_point;
};

enum class PreReadMode {
  kNone,         // no pre-read: times 0, 0
  kSynchronous,  // pre-read on this thread, then load; the times are taken around it
  kBackground,   // pre-read on a detached thread while loading; times 0, 0
};

class MainModuleLoader {
 public:
  explicit MainModuleLoader(const QuasarElfFunctions& elf);
  MainModuleLoader(const MainModuleLoader&) = delete;
  MainModuleLoader& operator=(const MainModuleLoader&) = delete;

  // Loads the module and returns its entry's result, or 7 when the module cannot be
  // loaded or has no entry export (with an ERROR record naming the path). Runs once.
  [[nodiscard]] int Launch(HINSTANCE instance, int64_t entry_timestamp);

  // The loaded module, null until a load succeeded.
  HMODULE module() const { return module_; }

 private:
  void FillSandboxInterfaces(SandboxInterfaces* record, uint32_t starting_mitigations) const;

  const QuasarElfFunctions elf_;
  HMODULE module_ = nullptr;
  std::string process_type_;
};

// The directory that holds the running executable, without a trailing separator;
// empty if it cannot be determined.
std::wstring ExecutableDirectory();

// The renderer module path that "child-module-version" names, or empty (no version,
// or no executable directory). The file's existence is not tested.
std::wstring RendererModulePath(const CommandLine& command_line, const std::wstring& exe_dir);

// <exe_dir>\156.0.0.22\<file name> when that file can be opened, else
// <exe_dir>\<file name>.
std::wstring VersionedModulePath(const std::wstring& exe_dir, const wchar_t* file_name);

// Whether this machine belongs to the group of pre-release browsers that pre-read in
// the background: the SuperFastHash of its "MachineGuid" is even. False without a
// readable, non-empty identifier.
bool MachineInBackgroundPreReadGroup();

// The pre-read choice for a process. `in_background_group` is consulted only for a
// browser on the canary, dev or beta channel.
PreReadMode DecidePreRead(bool is_browser, bool no_pre_read_switch, ChannelKind channel,
                          bool in_background_group);

// The text of the ERROR record of a failed module load (followed by the module path).
inline constexpr char kLoadFailedMessage[] = "Failed to load Quasar DLL from ";

}  // namespace quasar

#endif  // QUASAR_APP_MAIN_DLL_LOADER_WIN_H_
