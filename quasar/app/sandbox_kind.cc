// The sandbox kind of a process, from its command line.
#include "quasar/app/sandbox_kind.h"

#include <string>
#include <string_view>

namespace quasar {

namespace {

struct ServiceSandboxName {
  std::string_view name;
  SandboxKind kind;
};

// Names are compared exactly, including case, so "None" does not match "none". Only "none" maps to
// kUnsandboxed; "none_and_elevated" has a kind of its own.
constexpr ServiceSandboxName kServiceSandboxTypes[] = {
    {"none", SandboxKind::kUnsandboxed},
    {"utility", SandboxKind::kUtility},
    {"service", SandboxKind::kService},
    {"network", SandboxKind::kNetwork},
    {"cdm", SandboxKind::kCdm},
    {"xr_compositing", SandboxKind::kXrCompositing},
    {"pdf_conversion", SandboxKind::kPdfConversion},
    {"service_with_jit", SandboxKind::kServiceWithJit},
    {"print_compositor", SandboxKind::kPrintCompositor},
    {"none_and_elevated", SandboxKind::kNoneAndElevated},
    {"on_device_model_execution", SandboxKind::kOnDeviceModelExecution},
    {"icon_reader", SandboxKind::kIconReader},
    {"mf_cdm", SandboxKind::kMediaFoundationCdm},
    {"proxy_resolver", SandboxKind::kProxyResolver},
    {"webnn_model_compilation", SandboxKind::kWebnnModelCompilation},
    {"audio", SandboxKind::kAudio},
    {"speech_recognition", SandboxKind::kSpeechRecognition},
    {"print_backend", SandboxKind::kPrintBackend},
    {"screen_ai", SandboxKind::kScreenAi},
    {"platform_runtime", SandboxKind::kPlatformRuntime},
};

}  // namespace

SandboxKind SandboxKindForProcess(const CommandLine& command_line) {
  // Checked first, so it overrides every process type, a renderer included.
  if (command_line.ContainsSwitch("no-sandbox")) return SandboxKind::kUnsandboxed;
  const std::string type = command_line.SwitchValueAscii("type");
  // A missing switch and an empty "--type=" both count as the browser process, which is
  // unsandboxed.
  if (type.empty()) return SandboxKind::kUnsandboxed;
  if (type == "renderer") return SandboxKind::kRenderer;
  if (type == "gpu-process") {
    // This switch matters for the GPU process only; on other types it is ignored.
    return command_line.ContainsSwitch("disable-gpu-sandbox") ? SandboxKind::kUnsandboxed
                                                               : SandboxKind::kGpu;
  }
  if (type == "utility") {
    const std::string service = command_line.SwitchValueAscii("service-sandbox-type");
    // Without the service switch the value is empty and matches no entry, so control falls through
    // to the end.
    for (const ServiceSandboxName& entry : kServiceSandboxTypes) {
      if (entry.name == service) return entry.kind;
    }
  }
  // Reached by an unknown type and by a utility process whose service value is missing or not in
  // the table. Returning kUnsandboxed here would let a misspelt value remove the sandbox.
  return SandboxKind::kUnknownSandboxed;
}

}  // namespace quasar
