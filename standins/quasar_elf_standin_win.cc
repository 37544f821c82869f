// Stand-in for the sibling library quasar_elf.dll: exports the five functions that
// kestrel.exe imports and an install-details payload with the fields the executable
// reads. Tests choose what the payload says through the environment:
//
//   KESTREL_STANDIN_CHANNEL          channel name ("", "beta", "dev", "canary", ...)
//   KESTREL_STANDIN_EXTENDED_STABLE  "1" for the extended stable channel
//   KESTREL_STANDIN_INSTALL_SUFFIX   install suffix appended to the product path
//
// It also records, in call order, which of its functions the executable called (see
// KestrelStandinElfCalls), so that a test can check the start-up sequence.
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include <atomic>
#include <string>

#include "base/win/scoped_local_memory_win.h"
#include "base/win/windows_include.h"
#include "quasar/app/install_details.h"

#include <shellapi.h>

namespace {

std::wstring EnvironmentValue(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD length = GetEnvironmentVariableW(name, buffer, 1024);
  if (length == 0 || length >= 1024) return {};
  return std::wstring(buffer, length);
}

// One letter per call: B IsBrowserProcess, P GetInstallDetailsPayload,
// C SignalInitializeCrashReporting, Q SignalQuasarElf, X IsExtensionPointDisableSet.
char g_calls[256];
std::atomic<size_t> g_call_count{0};

void RecordCall(char letter) {
  size_t index = g_call_count.fetch_add(1);
  if (index + 1 < sizeof(g_calls)) g_calls[index] = letter;
}

struct Payload {
  quasar::InstallDetailsPayload payload = {};
  quasar::InstallModeRecord mode = {};
  std::wstring channel;
  std::wstring suffix;
};

const Payload& ThePayload() {
  static const Payload* const payload = [] {
    auto* p = new Payload;
    p->channel = EnvironmentValue(L"KESTREL_STANDIN_CHANNEL");
    p->suffix = EnvironmentValue(L"KESTREL_STANDIN_INSTALL_SUFFIX");
    // Fields the executable does not read carry a recognisable filler.
    memset(&p->payload, 0xA5, sizeof(p->payload));
    memset(&p->mode, 0x5A, sizeof(p->mode));
    p->mode.install_suffix = p->suffix.c_str();
    p->payload.mode = &p->mode;
    p->payload.channel = p->channel.c_str();
    p->payload.channel_length = p->channel.size();
    p->payload.extended_stable = EnvironmentValue(L"KESTREL_STANDIN_EXTENDED_STABLE") == L"1";
    return p;
  }();
  return *payload;
}

// The real library decides the process type from the command line before the
// executable parses it; a "type" switch with a value makes a non-browser process.
bool ComputeIsBrowserProcess() {
  int argc = 0;
  base::win::ScopedLocalMemory<wchar_t*> owned_argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  wchar_t** argv = owned_argv.get();
  if (argv == nullptr) return true;
  bool browser = true;
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (arg == L"--") break;
    for (wchar_t& c : arg) c = static_cast<wchar_t>(towlower(c));
    for (const wchar_t* prefix : {L"--type=", L"-type=", L"/type="}) {
      const size_t n = wcslen(prefix);
      if (arg.compare(0, n, prefix) == 0) browser = arg.size() == n;
    }
  }
  return browser;
}

}  // namespace

extern "C" {

__declspec(dllexport) bool IsBrowserProcess() {
  RecordCall('B');
  static const bool browser = ComputeIsBrowserProcess();
  return browser;
}

__declspec(dllexport) const void* GetInstallDetailsPayload() {
  RecordCall('P');
  return &ThePayload().payload;
}

__declspec(dllexport) void SignalInitializeCrashReporting() { RecordCall('C'); }

__declspec(dllexport) void SignalQuasarElf() { RecordCall('Q'); }

__declspec(dllexport) bool IsExtensionPointDisableSet() {
  RecordCall('X');
  PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY policy = {};
  if (!GetProcessMitigationPolicy(GetCurrentProcess(), ProcessExtensionPointDisablePolicy,
                                  &policy, sizeof(policy))) {
    return false;
  }
  return policy.DisableExtensionPoints != 0;
}

// Not part of the library's interface: lets the stand-in main module report the calls.
__declspec(dllexport) const char* KestrelStandinElfCalls() {
  size_t count = g_call_count.load();
  if (count + 1 > sizeof(g_calls)) count = sizeof(g_calls) - 1;
  g_calls[count] = '\0';
  return g_calls;
}

}  // extern "C"
