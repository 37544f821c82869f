// Applying a policy to a created, still suspended target.
#include "sandbox/win/src/broker/apply_policy_win.h"

#include <memory>
#include <vector>

#include "base/logging.h"
#include "sandbox/win/src/broker/applied_target_win.h"
#include "sandbox/win/src/broker/target_process_win.h"
#include "sandbox/win/src/dispatchers/forwarding_dispatchers_win.h"
#include "sandbox/win/src/dispatchers/gdi_dispatcher_win.h"
#include "sandbox/win/src/dispatchers/section_dispatcher_win.h"
#include "sandbox/win/src/interception/interception_installer_win.h"
#include "sandbox/win/src/ipc/copy_variable_to_child_win.h"
#include "sandbox/win/src/ipc/ipc_channel_format.h"
#include "sandbox/win/src/ipc/ipc_router.h"
#include "sandbox/win/src/ipc/ipc_server_win.h"
#include "sandbox/win/src/ipc/shared_section_win.h"
#include "sandbox/win/src/mitigations/process_mitigations.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/platform/system_functions_win.h"
#include "sandbox/win/src/policy/served_ipc_tags.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/target/target_variables_win.h"

#include <winternl.h>

namespace sandbox {

namespace {

// Jobs of the two tightest presets admit no process beyond the target itself.
[[nodiscard]] bool LimitActiveProcesses(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  static_assert(sizeof(limits) == 144);
  if (!QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits), nullptr)) {
    PLOG(ERROR) << "QueryInformationJobObject(extended limits)";
    return false;
  }
  limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  limits.BasicLimitInformation.ActiveProcessLimit = 0;
  if (!Platform().set_information_job_object(job, JobObjectExtendedLimitInformation, &limits,
                                             sizeof(limits))) {
    PLOG(ERROR) << "SetInformationJobObject(active process limit)";
    return false;
  }
  return true;
}

using NtQueryInformationProcessFunction = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID,
                                                           ULONG, PULONG);

// Clears the child's shim data pointer so that no compatibility shim engine loads.
[[nodiscard]] bool ClearAppShim(HANDLE process) {
  static const auto query = reinterpret_cast<NtQueryInformationProcessFunction>(
      reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  CHECK(query) << "ntdll has no NtQueryInformationProcess";
  PROCESS_BASIC_INFORMATION basic = {};
  static_assert(sizeof(basic) == 48);
  ULONG returned = 0;
  const NTSTATUS status =
      query(process, ProcessBasicInformation, &basic, sizeof(basic), &returned);
  if (status < 0 || returned != sizeof(basic) || !basic.PebBaseAddress) {
    LOG(ERROR) << "NtQueryInformationProcess(ProcessBasicInformation): status 0x" << std::hex
               << static_cast<uint32_t>(status) << ", " << std::dec << returned << " bytes";
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  const uint64_t zero = 0;
  SIZE_T written = 0;
  void* address = reinterpret_cast<uint8_t*>(basic.PebBaseAddress) + kPebAppCompatShimOffset;
  if (!Platform().write_process_memory(process, address, &zero, sizeof(zero), &written) ||
      written != sizeof(zero)) {
    PLOG(ERROR) << "WriteProcessMemory(PEB shim data)";
    return false;
  }
  return true;
}

}  // namespace

int ApplyPolicyToTarget(SandboxPolicyBase& policy, HANDLE process, uint32_t process_id,
                        WaitPool* wait_pool, BrokerDelegate* delegate) {
  CHECK(wait_pool) << "a target's IPC server needs the broker's wait pool";
  // 1. The broker's own hold on the process.
  if (policy.HasTarget()) return kSandboxUnexpectedCall;
  std::unique_ptr<TargetProcess> target = TargetProcess::Create(process, process_id);
  if (!target) return kSandboxUnexpectedCall;
  PolicyConfigBase& config = *policy.config();
  CHECK(config.IsFrozen()) << "a policy is applied only with its config frozen";
  HANDLE child = target->process();

  // Every write below lands at this executable's addresses in the child: first make
  // sure the child runs this image. Nothing is written into it, and no interception
  // is installed, before its markers match.
  if (const SandboxResult result = CheckChildImageMarkers(child); result != kSandboxOk) {
    return result;
  }

  // 2. No further process in the tightest jobs.
  const int job_level = config.CurrentJobLevel();
  if ((job_level == kJobLockdown || job_level == kJobLimitedUser) &&
      !LimitActiveProcesses(policy.job())) {
    return kSandboxJobActiveProcessLimitFailed;
  }

  // 3. The shim pointer.
  if (config.zero_app_shim() && !ClearAppShim(child)) return kSandboxAppShimClearFailed;

  // 4. The router of the target's requests and the interceptions, installed while the
  //    child is still suspended: each tag with rules has its subsystem install its own.
  auto router = std::make_unique<IpcRouter>();
  router->AddDispatcher(std::make_unique<GdiDispatcher>(config.Mitigations()),
                        {IpcTag::kGdiDllInitialize, IpcTag::kGetStockObject,
                         IpcTag::kRegisterClassW});
  router->AddDispatcher(std::make_unique<SectionDispatcher>(), {IpcTag::kNtCreateSection});
  InterceptionInstaller installer(child);
  const uint8_t* rules = config.compiled_rules();
  AddForwardingDispatchers(router.get(), rules, delegate);
  if (rules) {
    const auto* header = reinterpret_cast<const CompiledRulesHeader*>(rules);
    for (uint32_t tag = 0; tag < kCompiledRulesTagCount; ++tag) {
      if (header->entries[tag] == 0) continue;
      if (!router->SetupService(&installer, tag)) {
        LOG(ERROR) << "no interceptions for the rules of IPC tag " << tag << " ("
                   << IpcTagName(tag) << ")";
        return kSandboxDispatcherInterceptionsFailed;
      }
    }
  }
  for (const std::wstring& module : config.dlls_to_unload()) {
    installer.AddUnloadModule(module.c_str());
  }
  if (!installer.InstallBasicInterceptions(config.csrss_connected())) {
    return kSandboxBasicInterceptionsFailed;
  }
  if (const SandboxResult installed = installer.Install(); installed != kSandboxOk) {
    return installed;
  }

  // 5. The system functions the child's interceptors call, as resolved here (the
  //    child's ntdll is at the same address).
  if (!g_system_functions.initialized) CHECK(ResolveSystemFunctions()) << "ntdll functions";
  if (CopyVariableToChild(child, &g_system_functions, &g_system_functions,
                          sizeof(g_system_functions)) != kSandboxOk) {
    return kSandboxSystemFunctionTableFailed;
  }

  // 6. What the child's handle closer closes.
  const HandleCloseFlags& close_flags = config.handle_close_flags();
  if (close_flags.enabled &&
      CopyVariableToChild(child, &g_handle_close_flags, &close_flags, sizeof(close_flags)) !=
          kSandboxOk) {
    return kSandboxHandleCloserFailed;
  }

  // 7. The shared section and the IPC server.
  SharedSection section;
  const std::vector<uint8_t>& delegate_data = policy.delegate_data();
  if (const SandboxResult result =
          SetUpSharedSection(child, rules, delegate_data.empty() ? nullptr : delegate_data.data(),
                             delegate_data.size(), &section);
      result != kSandboxOk) {
    return result;
  }
  auto applied = std::make_unique<AppliedTarget>(std::move(target), std::move(router),
                                                 ServedIpcTags(rules));
  auto server = std::make_unique<IpcServer>(wait_pool, applied->router(), child, process_id);
  if (const SandboxResult result =
          server->Start(std::move(section.view), kIpcAreaSize, kIpcChannelSize);
      result != kSandboxOk) {
    return result;
  }
  applied->set_server(std::move(server));

  // 8. The integrity the child gives itself when it lowers its token.
  const uint32_t delayed_integrity = static_cast<uint32_t>(config.delayed_integrity());
  if (const SandboxResult result = CopyVariableToChild(child, &g_delayed_integrity_level,
                                                       &delayed_integrity, 4);
      result != kSandboxOk) {
    return result;
  }

  // 9. The mitigations the child applies to itself then (with the two pre-start ones
  //    that only take full effect after start), and the set it starts with.
  const MitigationSet starting = config.Mitigations();
  const MitigationSet delayed =
      config.DelayedMitigations() |
      (starting & (kMitigationDllSearchOrder | kMitigationBottomUpAslr));
  if (delayed & ~kPostStartMitigationsMask) {
    LOG(ERROR) << "delayed mitigations 0x" << std::hex << delayed
               << " cannot be applied after start";
    return kSandboxBadParameters;
  }
  if (const SandboxResult result = CopyVariableToChild(child, &g_delayed_mitigations, &delayed, 8);
      result != kSandboxOk) {
    return result;
  }
  if (const SandboxResult result =
          CopyVariableToChild(child, &g_starting_mitigations, &starting, 8);
      result != kSandboxOk) {
    return result;
  }

  // 10. The policy keeps the target.
  policy.AttachTarget(std::move(applied));
  return kSandboxOk;
}

}  // namespace sandbox
