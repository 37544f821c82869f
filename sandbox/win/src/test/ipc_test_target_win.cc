// Setting up a child of the test executable as an IPC target.
#include "sandbox/win/src/test/ipc_test_target_win.h"

#include <gtest/gtest.h>

#include "sandbox/win/src/ipc/copy_variable_to_child_win.h"
#include "sandbox/win/src/ipc/ipc_channel_format.h"
#include "sandbox/win/src/ipc/shared_section_win.h"
#include "sandbox/win/src/platform/system_functions_win.h"
#include "sandbox/win/src/policy_engine/compiled_rules.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox::test {

std::optional<IpcTestTarget> StartIpcTarget(const std::string& name,
                                            const std::vector<std::wstring>& args,
                                            WaitPool* pool, IpcRouter* router,
                                            const IpcTargetOptions& options) {
  kestrel_test::SpawnOptions spawn;
  spawn.suspended = true;
  spawn.inherit = options.inherit;
  auto child = kestrel_test::SpawnChild(name, args, spawn);
  if (!child) {
    ADD_FAILURE() << "SpawnChild " << name;
    return std::nullopt;
  }
  IpcTestTarget target(std::move(*child));
  // Fills this process's table, so it has to precede the copy; otherwise the child would receive
  // the unresolved entries.
  if (!ResolveSystemFunctions()) {
    ADD_FAILURE() << "ResolveSystemFunctions";
    return std::nullopt;
  }
  // The same address serves as destination and source, because the child runs the same image at
  // the same base.
  if (SandboxResult r = CopyVariableToChild(target.child.process(), &g_system_functions,
                                            &g_system_functions, sizeof(g_system_functions));
      r != kSandboxOk) {
    ADD_FAILURE() << "CopyVariableToChild of the system functions: " << r;
    return std::nullopt;
  }
  CompiledRulesBuffer rules;
  SharedSection section;
  // Absent rules and empty delegate data are passed as null, not as a pointer to an empty buffer;
  // the data size is then 0.
  if (SandboxResult r = SetUpSharedSection(
          target.child.process(), options.with_rules ? rules.data() : nullptr,
          options.delegate_data.empty()
              ? nullptr
              : reinterpret_cast<const uint8_t*>(options.delegate_data.data()),
          options.delegate_data.size(), &section);
      r != kSandboxOk) {
    ADD_FAILURE() << "SetUpSharedSection: " << r;
    return std::nullopt;
  }
  // This handle value belongs to the child's handle table and means nothing in the parent. It is
  // kept because `section` ends with this function.
  target.section_in_child = section.target_handle;
  target.server =
      std::make_unique<IpcServer>(pool, router, target.child.process(), target.child.pid());
  // The server takes over the mapped view, so `section.view` must not be used afterwards. Starting
  // it before the resume means that the child's first call already finds a server.
  if (SandboxResult r = target.server->Start(std::move(section.view), kIpcAreaSize,
                                             kIpcChannelSize);
      r != kSandboxOk) {
    ADD_FAILURE() << "IpcServer::Start: " << r;
    return std::nullopt;
  }
  // Only the value -1 signals failure; any other result is the previous suspend count, 1 for a
  // child suspended once.
  if (ResumeThread(target.child.thread()) == static_cast<DWORD>(-1)) {
    ADD_FAILURE() << "ResumeThread: " << GetLastError();
    return std::nullopt;
  }
  return target;
}

}  // namespace sandbox::test
