// Starting a child of the test executable as an IPC target, set up from the parent the
// way a broker sets up a target: the child starts suspended; the parent copies its
// resolved system-function table into it, creates and announces the shared section
// (image-marker check, sizes, section handle), starts an IpcServer on it and only then
// lets the child run.
//
//   WaitPool pool;
//   IpcRouter router;
//   auto target = StartIpcTarget("IpcPing1Child", {}, &pool, &router);
//   ASSERT_TRUE(target);
//   EXPECT_EQ(target->child.WaitForExit(10000), 0u);
#ifndef SANDBOX_WIN_SRC_TEST_IPC_TEST_TARGET_WIN_H_
#define SANDBOX_WIN_SRC_TEST_IPC_TEST_TARGET_WIN_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/win/src/ipc/ipc_router.h"
#include "sandbox/win/src/ipc/ipc_server_win.h"
#include "sandbox/win/src/ipc/wait_pool_win.h"
#include "test/child_process.h"

namespace sandbox::test {

struct IpcTestTarget {
  kestrel_test::ChildProcess child;
  std::unique_ptr<IpcServer> server;  // destroyed before the child handle
  uint64_t section_in_child = 0;

  explicit IpcTestTarget(kestrel_test::ChildProcess c) : child(std::move(c)) {}
  IpcTestTarget(IpcTestTarget&&) = default;
  ~IpcTestTarget() { server.reset(); }
};

struct IpcTargetOptions {
  bool with_rules = false;      // an empty compiled-rules buffer in the section
  std::string delegate_data;    // copied after the rules when not empty
  std::vector<HANDLE> inherit;  // handles the child inherits
};

// Starts the registered child `name` with `args` as a target of a server on `pool`
// and `router`. Nullopt, with a gtest failure naming the step, when a step fails.
std::optional<IpcTestTarget> StartIpcTarget(const std::string& name,
                                            const std::vector<std::wstring>& args,
                                            WaitPool* pool, IpcRouter* router,
                                            const IpcTargetOptions& options = {});

}  // namespace sandbox::test

#endif  // SANDBOX_WIN_SRC_TEST_IPC_TEST_TARGET_WIN_H_
