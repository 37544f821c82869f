// Creating and announcing a target's shared section.
#include "sandbox/win/src/ipc/shared_section_win.h"

#include <string.h>

#include "base/logging.h"
#include "sandbox/win/src/ipc/copy_variable_to_child_win.h"
#include "sandbox/win/src/ipc/ipc_channel_format.h"
#include "sandbox/win/src/policy_engine/compiled_rules.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {

// FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY.
constexpr DWORD kSectionAccessInTarget = 7;
static_assert((FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY) == kSectionAccessInTarget);

SandboxResult SetUpSharedSection(HANDLE target_process, const uint8_t* compiled_rules,
                                 const uint8_t* delegate_data, size_t delegate_size,
                                 SharedSection* out) {
  if (SandboxResult r = CheckChildImageMarkers(target_process); r != kSandboxOk) return r;

  const uint64_t ipc_size = kIpcAreaSize;
  const uint64_t policy_size = compiled_rules ? kCompiledRulesSize : 0;
  const uint64_t data_size = delegate_data ? delegate_size : 0;
  const uint64_t total = ipc_size + policy_size + data_size;
  CHECK_LE(total, uint64_t{0xFFFFFFFF}) << "shared section of " << total << " bytes";

  base::win::ScopedHandle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                                     PAGE_READWRITE | SEC_COMMIT, 0,
                                                     static_cast<DWORD>(total), nullptr));
  if (!section.is_valid()) {
    PLOG(ERROR) << "CreateFileMappingW of " << total << " bytes";
    return kSandboxSectionCreateFailed;
  }
  base::win::ScopedMappedView view(
      MapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  if (!view.is_valid()) {
    PLOG(ERROR) << "MapViewOfFile of the shared section";
    return kSandboxSectionMapFailed;
  }
  auto* base = static_cast<uint8_t*>(view.get());
  if (compiled_rules &&
      !MakeTargetCopyOfCompiledRules(compiled_rules, base + ipc_size, kCompiledRulesSize)) {
    return kSandboxBadParameters;
  }
  if (data_size) memcpy(base + ipc_size + policy_size, delegate_data, data_size);

  if (SandboxResult r = CopyVariableToChild(target_process, &g_shared_ipc_size, &ipc_size, 8);
      r != kSandboxOk) {
    return r;
  }
  if (policy_size) {
    if (SandboxResult r =
            CopyVariableToChild(target_process, &g_shared_policy_size, &policy_size, 8);
        r != kSandboxOk) {
      return r;
    }
  }
  if (data_size) {
    if (SandboxResult r = CopyVariableToChild(target_process, &g_shared_delegate_data_size,
                                              &data_size, 8);
        r != kSandboxOk) {
      return r;
    }
  }
  HANDLE in_target = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), section.get(), target_process, &in_target,
                       kSectionAccessInTarget, FALSE, 0)) {
    PLOG(ERROR) << "DuplicateHandle of the shared section into the target";
    return kSandboxSectionDuplicateFailed;
  }
  const uint64_t handle_value = reinterpret_cast<uintptr_t>(in_target);
  if (SandboxResult r = CopyVariableToChild(target_process, &g_shared_section, &handle_value, 8);
      r != kSandboxOk) {
    return r;
  }
  out->section = std::move(section);
  out->view = std::move(view);
  out->ipc_size = ipc_size;
  out->policy_size = policy_size;
  out->delegate_size = data_size;
  out->target_handle = handle_value;
  return kSandboxOk;
}

}  // namespace sandbox
