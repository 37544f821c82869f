// The five functions of the sibling library quasar_elf.dll, which Windows loads with
// kestrel.exe before wWinMain runs.
//
// Only the executable's entry imports them; it hands this table to the code that needs
// them, so that the launcher's library (and its tests) never require the sibling
// library to be present.
//
//   QuasarElfFunctions elf = ...;            // from the imports, in wWinMain
//   if (elf.is_browser_process()) ...
#ifndef QUASAR_APP_QUASAR_ELF_FUNCTIONS_H_
#define QUASAR_APP_QUASAR_ELF_FUNCTIONS_H_

namespace quasar {

struct QuasarElfFunctions {
  // True exactly in the browser process (no process type on the command line).
  bool (*is_browser_process)() = nullptr;
  // The install-details payload (see install_details.h); valid until the process
  // ends, read-only.
  const void* (*get_install_details_payload)() = nullptr;
  // Called once, in every role, before the command line is parsed.
  void (*signal_initialize_crash_reporting)() = nullptr;
  // Called once on the browser/child path, after the entry timestamp is taken.
  void (*signal_quasar_elf)() = nullptr;
  // True when the extension-point-disable mitigation already applies to this process.
  bool (*is_extension_point_disable_set)() = nullptr;
};

}  // namespace quasar

#endif  // QUASAR_APP_QUASAR_ELF_FUNCTIONS_H_
