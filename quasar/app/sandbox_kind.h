// SandboxKindForProcess: which sandbox a process of this executable runs under, from
// its command line. The main module loader only needs to know whether the kind is
// "unsandboxed"; the other kinds name the sandbox a child's command line asks for.
#ifndef QUASAR_APP_SANDBOX_KIND_H_
#define QUASAR_APP_SANDBOX_KIND_H_

#include "base/command_line.h"

namespace quasar {

enum class SandboxKind {
  kUnsandboxed,
  kRenderer,
  kGpu,
  kUtility,
  kService,
  kNetwork,
  kCdm,
  kXrCompositing,
  kPdfConversion,
  kServiceWithJit,
  kPrintCompositor,
  kNoneAndElevated,
  kOnDeviceModelExecution,
  kIconReader,
  kMediaFoundationCdm,
  kProxyResolver,
  kWebnnModelCompilation,
  kAudio,
  kSpeechRecognition,
  kPrintBackend,
  kScreenAi,
  kPlatformRuntime,
  // A process type or "service-sandbox-type" value this executable does not know.
  // It is sandboxed: an unknown child never gets more rights than a known one.
  kUnknownSandboxed,
};

SandboxKind SandboxKindForProcess(const CommandLine& command_line);

}  // namespace quasar

#endif  // QUASAR_APP_SANDBOX_KIND_H_
