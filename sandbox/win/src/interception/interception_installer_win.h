// InterceptionInstaller: the interceptions of one target, recorded while the policy is
// applied to it and installed from outside while it is still suspended (one installer
// per spawn).
//
// Install puts three things into the child, each at the child's address of the same
// thing in this executable (the child runs this image at the same address):
//   - the child patch description of the export-table and unload records
//     (child_patch_description.h), with the pointer g_child_patch_description set to
//     it (0 when there is none); whenever there is one, NtMapViewOfSection and
//     NtUnmapViewOfSection are intercepted too, so that the child can apply it as
//     modules map;
//   - for every ntdll service: a copy of its 32-byte stub in a slot of the service
//     thunk block (service_thunk_block.h), placed at a random offset inside a fresh
//     64 KiB reservation, and a 16-byte jump to the interceptor over the stub itself;
//   - the table of unpatched entry points (g_original_entry_points), pointing at the
//     slots.
//
//   InterceptionInstaller installer(child_process);
//   if (!installer.InstallBasicInterceptions(/*csrss_connected=*/true)) ...
//   SandboxResult result = installer.Install();  // child still suspended
//
// Failures are returned to the spawn, which terminates the child; nothing is undone
// in it. Not thread-safe; one sequence uses an installer.
#ifndef SANDBOX_WIN_SRC_INTERCEPTION_INTERCEPTION_INSTALLER_WIN_H_
#define SANDBOX_WIN_SRC_INTERCEPTION_INTERCEPTION_INSTALLER_WIN_H_

#include <stdint.h>

#include <vector>

#include "base/win/windows_include.h"
#include "sandbox/win/src/interception/interception_record.h"
#include "sandbox/win/src/sandbox_result.h"

namespace sandbox {

class InterceptionInstaller {
 public:
  // `child_process` is borrowed (the target process owns it) and needs at least
  // PROCESS_VM_OPERATION, PROCESS_VM_READ, PROCESS_VM_WRITE and
  // PROCESS_QUERY_INFORMATION.
  explicit InterceptionInstaller(HANDLE child_process);
  InterceptionInstaller(const InterceptionInstaller&) = delete;
  InterceptionInstaller& operator=(const InterceptionInstaller&) = delete;

  // Appends a record. Null names are fatal.
  void AddInterception(const wchar_t* module, const char* function, InterceptionKind kind,
                       const void* interceptor, uint32_t id);
  // Appends a kind-3 record for `module` (function "@"): the module must not load in
  // the child. A null name is fatal.
  void AddUnloadModule(const wchar_t* module);
  // The interceptions every target gets: NtOpenThread, NtOpenProcess,
  // NtOpenProcessToken, NtSetInformationThread, NtOpenThreadToken,
  // NtOpenProcessTokenEx, NtOpenThreadTokenEx, and kernel32's CreateThread only when
  // CSRSS is disconnected. False (and a log line) when an interceptor is missing.
  [[nodiscard]] bool InstallBasicInterceptions(bool csrss_connected);

  // Test-only: where InstallBasicInterceptions finds the interceptors from now on (null:
  // InterceptorAddress), so that a test can make one missing. Thread-safe.
  static void SetInterceptorLookupForTesting(const void* (*lookup)(uint32_t id));

  // Installs everything recorded (see above). kSandboxOk when nothing is recorded.
  // Results: kSandboxBadParameters (a service interception outside ntdll.dll),
  // kSandboxNtdllNotLoaded, kSandboxUnexpectedCall (invalid process handle),
  // kSandboxPatchDescriptionSizeMismatch, kSandboxPatchDescriptionPlacementFailed,
  // kSandboxServicePatchFailed (the thread's last error is then the Windows error of
  // the NTSTATUS that stopped it: ERROR_ALREADY_EXISTS for a stub of no accepted
  // form), kSandboxThunkHeaderFailed, kSandboxCopyVariableFailed,
  // kSandboxCopyVariableShortWrite.
  [[nodiscard]] SandboxResult Install();

  // What is still recorded (Install removes what it wrote into the description).
  const std::vector<InterceptionRecord>& records() const { return records_; }
  // After Install: the child's addresses of the thunk block and of the description
  // (0 when none was placed).
  uint64_t thunk_block_address() const { return thunk_block_address_; }
  uint64_t patch_description_address() const { return patch_description_address_; }

 private:
  // Writes the description into the child; kSandboxOk and its address, or 38/39.
  SandboxResult PlacePatchDescription(uint64_t* address);
  // Patches every service record; fills `entry_points` by id.
  SandboxResult PatchServices(void* entry_points[]);

  HANDLE process_;
  std::vector<InterceptionRecord> records_;
  uint64_t thunk_block_address_ = 0;
  uint64_t patch_description_address_ = 0;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_INTERCEPTION_INTERCEPTION_INSTALLER_WIN_H_
