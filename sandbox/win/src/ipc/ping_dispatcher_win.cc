// The ping handlers.
#include "sandbox/win/src/ipc/ping_dispatcher_win.h"

#include <string.h>

#include "base/win/windows_include.h"

namespace sandbox {
namespace {

class PingDispatcher : public Dispatcher {
 public:
  PingDispatcher() {
    AddDefinition({IpcTag::kPing1, {kIpcParamUint32}, &PingDispatcher::Ping1});
    AddDefinition({IpcTag::kPing2, {kIpcParamInOut}, &PingDispatcher::Ping2});
  }

 private:
  static bool Ping1(Dispatcher*, IpcInfo* info, const IpcParams& params) {
    info->answer.extended_count = 2;
    info->answer.extended[0] = GetTickCount();
    info->answer.extended[1] = uint64_t{params.params[0].uint32_value} * 2;
    return true;
  }

  static bool Ping2(Dispatcher*, IpcInfo*, const IpcParams& params) {
    const IpcParam& buffer = params.params[0];
    if (buffer.in_out_size != sizeof(uint32_t)) return false;
    uint32_t value;
    memcpy(&value, buffer.in_out, sizeof(value));
    value *= 3;
    memcpy(buffer.in_out, &value, sizeof(value));
    return true;
  }
};

}  // namespace

std::unique_ptr<Dispatcher> MakePingDispatcher() { return std::make_unique<PingDispatcher>(); }

}  // namespace sandbox
