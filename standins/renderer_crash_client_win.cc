// The stand-in renderer's registration with the crash handler.
#include "standins/renderer_crash_client_win.h"

#include <atomic>
#include <string>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/windows_include.h"

namespace standins {

namespace {

std::atomic<faultbay::HandlerTestClient*> g_registered{nullptr};

faultbay::HandlerTestClient* Register() {
  wchar_t pipe_name[1024];
  const DWORD length = GetEnvironmentVariableW(L"QUASAR_FAULTBAY_PIPE_NAME", pipe_name, 1024);
  if (length == 0) return nullptr;
  if (length >= 1024) {
    LOG(ERROR) << "QUASAR_FAULTBAY_PIPE_NAME is longer than 1023 characters";
    return nullptr;
  }
  // Lives as long as the process: its crash filter and the handler's reads use it.
  auto* client = new faultbay::HandlerTestClient();
  if (!client->Register(std::wstring(pipe_name, length))) {
    LOG(ERROR) << "the crash handler at " << WideToUTF8(std::wstring(pipe_name, length))
               << " did not register this process";
    delete client;
    return nullptr;
  }
  client->InstallCrashFilter();
  g_registered.store(client);
  return client;
}

}  // namespace

faultbay::HandlerTestClient* RegisterRendererCrashClient() {
  // A function-local static: the first caller registers, concurrent ones wait for it.
  static faultbay::HandlerTestClient* const client = Register();
  return client;
}

faultbay::HandlerTestClient* RendererCrashClient() { return g_registered.load(); }

}  // namespace standins
