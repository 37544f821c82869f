// What a broker-side IPC handler receives: the request's parameters as the broker
// parsed them from its private copy (IpcParams), and the IpcInfo of the call: its tag,
// who asked (the target's process handle and id) and the answer the handler fills.
//
//   bool OnOpenThread(Dispatcher*, IpcInfo* info, const IpcParams& params) {
//     uint32_t access = params.params[0].uint32_value;
//     ...
//     info->answer.status = status;
//     info->answer.handle = handle_in_target;
//     return true;   // false: the request is refused (outcome 6)
//   }
#ifndef SANDBOX_WIN_SRC_IPC_IPC_CALL_INFO_H_
#define SANDBOX_WIN_SRC_IPC_IPC_CALL_INFO_H_

#include <stdint.h>

#include <string>

#include "sandbox/win/src/ipc/ipc_channel_format.h"

namespace sandbox {

// One parsed parameter. Only the member of its type is set.
struct IpcParam {
  IpcParamType type = kIpcParamInvalid;
  uint32_t uint32_value = 0;     // kIpcParamUint32
  uint64_t pointer_value = 0;    // kIpcParamPointer
  std::wstring string;           // kIpcParamWString (an owned copy)
  uint8_t* in_out = nullptr;     // kIpcParamInOut: into the broker's copy of the request,
  uint32_t in_out_size = 0;      // which is written back to the target after the call
};

struct IpcParams {
  uint32_t count = 0;
  IpcParam params[kMaxIpcParams];
};

// The target that made the call. The process handle is the broker's (a HANDLE).
struct ClientInfo {
  void* process = nullptr;
  uint32_t process_id = 0;
};

struct IpcInfo {
  uint32_t tag = 0;
  ClientInfo client;
  // Filled by the handler: status, extended values and count, handle. The outcome is
  // set by the server from the handler's result.
  IpcAnswer answer = {};
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_IPC_CALL_INFO_H_
