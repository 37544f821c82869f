// The launcher's hand-off of the browser's mitigations to the broker, through the
// sandbox's platform seam: the starting set it records (0x1000 exactly when the sibling
// library says the extension-point policy already applies) and the post-start set it
// asks the broker to tighten (0x403: the token label's hardening, whose one call the
// seam records). Each case runs in a child of its own: the applied set is process-wide.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "quasar/app/main_dll_loader_win.h"
#include "sandbox/win/src/mitigations/process_mitigations_win.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "test/child_process.h"

namespace quasar {
namespace {

using sandbox::test::RecordedCall;
using sandbox::test::RecordingPlatformCalls;

bool ExtensionPointsDisabled() { return true; }
bool ExtensionPointsEnabled() { return false; }

// Recorded, applied to nothing: the child's own token keeps its label.
DWORD WINAPI AcceptSecurityInfo(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL,
                                PACL) {
  return ERROR_SUCCESS;
}
BOOL WINAPI AcceptPolicy(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T) { return TRUE; }

enum HandoffExit : int {
  kHandoffOk = 0,
  kHandoffBadArgs = 2,
  kHandoffCommandLine = 41,
  kHandoffNoBroker = 42,
  kHandoffWrongApplied = 43,
  kHandoffWrongCalls = 44,
};

// args[0]: "disabled" (the sibling library reports the extension-point policy) or
// "enabled" (it does not), or "none" (the sibling library has no such function).
// Launches the loader as the browser; no main module lies beside the test executable,
// so Launch returns after the sandbox record is filled.
KESTREL_CHILD_MAIN(MitigationsHandoffChild) {
  if (args.size() != 1) return kHandoffBadArgs;
  if (!CommandLine::InitFromProcess()) return kHandoffCommandLine;
  RecordingPlatformCalls recorder;
  recorder.next().set_security_info = AcceptSecurityInfo;
  recorder.next().set_process_mitigation_policy = AcceptPolicy;
  QuasarElfFunctions elf;
  if (args[0] == L"disabled") elf.is_extension_point_disable_set = &ExtensionPointsDisabled;
  if (args[0] == L"enabled") elf.is_extension_point_disable_set = &ExtensionPointsEnabled;
  MainModuleLoader loader(elf);
  (void)loader.Launch(GetModuleHandleW(nullptr), 1);
  const sandbox::MitigationSet starting = args[0] == L"disabled" ? 0x1000 : 0;
  // 0x403 adds only the label's hardening (0x400); bits 0x1 and 0x2 have no step.
  if (sandbox::AppliedMitigations() != (starting | 0x400)) {
    return kHandoffWrongApplied;
  }
  int label_calls = 0;
  int other_calls = 0;
  for (const RecordedCall& call : recorder.all()) {
    if (call.name == "SetSecurityInfo" && call.values.size() >= 2 &&
        call.values[1] == LABEL_SECURITY_INFORMATION) {
      ++label_calls;
    } else if (call.name == "SetProcessMitigationPolicy" || call.name == "SetDefaultDllDirectories" ||
               call.name == "HeapSetInformation") {
      ++other_calls;
    }
  }
  return label_calls == 1 && other_calls == 0 ? kHandoffOk : kHandoffWrongCalls;
}

TEST(SandboxMitigationsHandoffTest, StartingSetAndTheBrowsersPostStartSet) {
  for (const wchar_t* mode : {L"disabled", L"enabled", L"none"}) {
    SCOPED_TRACE(testing::Message() << mode);
    auto child = kestrel_test::SpawnChild("MitigationsHandoffChild", {mode});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(30000), uint32_t{kHandoffOk})
        << "43: the applied set is not the starting set plus 0x400; 44: not one label call";
  }
}

}  // namespace
}  // namespace quasar
