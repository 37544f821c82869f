/*
 * Checks the mapping from command line to sandbox kind with a table of argument lists, each parsed
 * afresh and compared with one expected kind. The cases cover the ways to become unsandboxed, a
 * few known kinds, and unknown or misspelt values, which have to stay sandboxed.
 */
#include "quasar/app/sandbox_kind.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/strings/utf_convert.h"

namespace quasar {
namespace {

TEST(SandboxKindTest, ForProcess) {
  struct Case {
    std::vector<std::wstring> argv;
    SandboxKind kind;
  } cases[] = {
      {{L"k"}, SandboxKind::kUnsandboxed},
      {{L"k", L"--type="}, SandboxKind::kUnsandboxed},
      {{L"k", L"--type=renderer"}, SandboxKind::kRenderer},
      {{L"k", L"--type=renderer", L"--no-sandbox"}, SandboxKind::kUnsandboxed},
      {{L"k", L"--type=gpu-process"}, SandboxKind::kGpu},
      {{L"k", L"--type=gpu-process", L"--disable-gpu-sandbox"}, SandboxKind::kUnsandboxed},
      {{L"k", L"--type=utility", L"--service-sandbox-type=none"}, SandboxKind::kUnsandboxed},
      {{L"k", L"--type=utility", L"--service-sandbox-type=network"}, SandboxKind::kNetwork},
      {{L"k", L"--type=utility", L"--service-sandbox-type=mf_cdm"},
       SandboxKind::kMediaFoundationCdm},
      {{L"k", L"--type=utility", L"--service-sandbox-type=platform_runtime"},
       SandboxKind::kPlatformRuntime},
      // Unknown values never mean "unsandboxed".
      {{L"k", L"--type=utility"}, SandboxKind::kUnknownSandboxed},
      {{L"k", L"--type=utility", L"--service-sandbox-type=None"}, SandboxKind::kUnknownSandboxed},
      {{L"k", L"--type=ppapi"}, SandboxKind::kUnknownSandboxed},
  };
  // The trace prints the parsed command line, so a failure names its case. A new service name in
  // the table is not covered until a row is added here.
  for (const Case& c : cases) {
    CommandLine command_line(c.argv);
    SCOPED_TRACE(WideToUTF8(command_line.ToString()));
    EXPECT_EQ(SandboxKindForProcess(command_line), c.kind);
  }
}

}  // namespace
}  // namespace quasar
