// The stand-in browser's sandbox mode: through the broker services the executable
// handed over, it starts `kestrel.exe --type=renderer` as a sandboxed renderer, tells
// its caller the renderer's process id, resumes it, waits for it and reports how it
// ended.
//
//   SandboxedRendererRequest request = SandboxedRendererRequestFromEnvironment();
//   int rc = RunSandboxedRenderer(sandbox->broker_services, request, &AppendReportLine);
//
// The renderer's policy is a renderer's: a lockdown primary token with an initial
// impersonation token of "Restricted Same Access" for its main thread (the child's
// loader and runtime start under that one, as they would before the target lowers its
// rights), low integrity, a lockdown job, only the filtered environment, and, when the
// caller names a folder, one file rule that allows any access below it. The operations the
// renderer is asked to do (renderer_operations_win.h) reach it as switches, since its
// environment is filtered.
#ifndef STANDINS_SANDBOXED_RENDERER_LAUNCH_WIN_H_
#define STANDINS_SANDBOXED_RENDERER_LAUNCH_WIN_H_

#include <stdint.h>

#include <string>

#include "sandbox/win/src/sandbox_api.h"

namespace standins {

// The policy levels of the stand-in renderer (values of sandbox_api.h's levels).
inline constexpr int kRendererInitialTokenLevel = 4;  // "Restricted Same Access"
inline constexpr int kRendererLockdownTokenLevel = 0;  // "Lockdown"
inline constexpr int kRendererJobLevel = 0;            // "Lockdown"
inline constexpr int kRendererIntegrityLevel = 4;      // low
inline constexpr char kRendererPolicyTag[] = "renderer";

struct SandboxedRendererRequest {
  std::wstring executable;      // the program to start as the renderer (kestrel.exe)
  std::wstring allowed_folder;  // KESTREL_STANDIN_SANDBOX_FOLDER; empty: no file rule
  std::wstring outcomes;        // KESTREL_STANDIN_OUTCOMES, passed as --standin-outcomes
  std::wstring stay_alive_ms;   // KESTREL_STANDIN_STAY_ALIVE_MS, as --standin-stay-alive-ms
  std::wstring open_files;      // KESTREL_STANDIN_OPEN_FILES, as --standin-open-files
  std::wstring open_event;      // KESTREL_STANDIN_OPEN_EVENT, as --standin-open-event
  std::wstring request_dump;    // KESTREL_STANDIN_REQUEST_DUMP, as --standin-request-dump
  std::wstring crash;           // KESTREL_STANDIN_CRASH, as --standin-crash
  std::wstring refusal_marker;  // KESTREL_STANDIN_SANDBOX_REFUSE: the made refusal below
  uint32_t timeout_ms = 120000;  // KESTREL_STANDIN_SANDBOX_TIMEOUT_MS: spawn and run
};

// The made refusal. Some systems a renderer runs on (Wine run as root) grant every file
// open whatever the token, so no direct open of the renderer is ever refused and none
// would reach the broker. With a marker, the browser writes it into the suspended
// renderer's file refusal record (sandbox/win/src/target/file_refusal_seam_win.h), which
// kestrel.exe exports as "g_file_refusal_for_testing" in builds that are not official;
// the renderer's file interceptors then refuse their own direct call for every name
// that holds the marker, and everything after that (the renderer's rules, the channel,
// the broker's rules and its own open) runs for real. The report gets a
// "sandboxed-renderer-made-refusal=<marker>" line; without the export the spawn counts
// as failed.
inline constexpr char kFileRefusalExport[] = "g_file_refusal_for_testing";

// Exit codes of the browser in this mode when the renderer did not run to its end
// (otherwise the browser's usual exit code).
inline constexpr int kNoBrokerExitCode = 92;
inline constexpr int kBrokerInitializeFailedExitCode = 93;
inline constexpr int kSpawnFailedExitCode = 94;
inline constexpr int kRendererDidNotEndExitCode = 95;

// The request from this process's environment; the executable is this process's.
SandboxedRendererRequest SandboxedRendererRequestFromEnvironment();

// The renderer's command line: the quoted executable, --type=renderer and the
// request's switches.
std::wstring SandboxedRendererCommandLine(const SandboxedRendererRequest& request);

// Where the mode's lines ("sandboxed-renderer-<what>=<value>") go, one at a time as
// they are known; the pid line is written before the renderer is resumed.
using ReportLineSink = void (*)(const std::string& line);

// Runs the mode. Returns `exit_code` when the renderer was started and ended, or one
// of the codes above (with a "sandboxed-renderer-error=..." line).
[[nodiscard]] int RunSandboxedRenderer(sandbox::BrokerServices* broker,
                                       const SandboxedRendererRequest& request,
                                       ReportLineSink report, int exit_code);

}  // namespace standins

#endif  // STANDINS_SANDBOXED_RENDERER_LAUNCH_WIN_H_
