// The target side of the IPC channel. IpcClient locks a free channel of the IPC area,
// exchanges one request on it with the broker and frees it again; ForwardCall builds a
// whole request in place in the channel's buffer and makes the exchange.
//
//   const IpcArg args[] = {IpcArg::Uint32(access), IpcArg::Uint32(thread_id)};
//   IpcAnswer answer;
//   SandboxResult r = ForwardCall(TargetIpcArea(), IpcTag::kNtOpenThread, args, 2, &answer);
//   if (r == kSandboxOk && answer.outcome == kSandboxOk) ... answer.handle ...
//
// This code runs inside interceptors, possibly before the process is initialised: it
// allocates nothing, takes no lock and calls only the resolved system functions
// (g_system_functions: NtSignalAndWaitForSingleObject, NtWaitForSingleObject, memcpy).
// Each channel is used by one thread at a time (taken by compare-and-swap of its
// state); a call waits at most 1 s at a time for the answer and stops when the
// broker-alive mutex shows that the broker has died.
#ifndef SANDBOX_WIN_SRC_TARGET_IPC_CLIENT_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_IPC_CLIENT_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include "sandbox/win/src/ipc/ipc_channel_format.h"
#include "sandbox/win/src/ipc/ipc_tags.h"
#include "sandbox/win/src/sandbox_result.h"

namespace sandbox {

class IpcClient {
 public:
  // `ipc_area`: the target's view of the IPC area (its control block).
  explicit IpcClient(void* ipc_area);

  // Locks the first free channel and returns its buffer. When none is free, waits on
  // the broker-alive mutex in 50 ms steps and scans again for as long as the wait times
  // out; null when the wait ends any other way (the broker is gone) or the area holds
  // no channel.
  uint8_t* AcquireChannel();

  // Sends the request in `buffer` (a locked channel) and waits for the answer, which is
  // copied into `answer`. Returns the call outcome of the answer (0, 5, 6), or
  // kSandboxIpcChannelError (10) when the wait failed or the broker died (the channel
  // is then marked abandoned and the control block's mutex handle is cleared).
  [[nodiscard]] SandboxResult ExchangeOnChannel(uint8_t* buffer, IpcAnswer* answer);

  // Frees a locked channel (state 1).
  void ReleaseChannel(uint8_t* buffer);

  // The channel index of `buffer`, or -1 when it is not a channel buffer of this area.
  int ChannelIndex(const uint8_t* buffer) const;

 private:
  uint8_t* area_;
};

// One argument of ForwardCall. Values of uint32 and pointer arguments are held here; a
// string or in-out argument points at the caller's bytes (an in-out buffer receives the
// broker's changes when the call succeeds).
struct IpcArg {
  IpcParamType type;
  const void* data;
  uint32_t size;
  uint64_t value;

  static IpcArg WString(const wchar_t* text, size_t characters) {
    return {kIpcParamWString, text, static_cast<uint32_t>(characters * sizeof(wchar_t)), 0};
  }
  static IpcArg Uint32(uint32_t v) { return {kIpcParamUint32, nullptr, 4, v}; }
  static IpcArg Pointer(uint64_t v) { return {kIpcParamPointer, nullptr, 8, v}; }
  static IpcArg InOut(void* buffer, uint32_t size) { return {kIpcParamInOut, buffer, size, 0}; }
};

// Builds the request (tag, `count` arguments in order) in a locked channel of
// `ipc_area` and exchanges it. kSandboxIpcSetupFailed (4) when no channel is free,
// the system functions are not resolved, there are more than 9 arguments, a string
// has more than 824 bytes, or a parameter would end beyond offset 1020 (checked before
// anything is sent; the channel is freed again). Otherwise the result of
// ExchangeOnChannel; the channel is freed unless that was 10.
[[nodiscard]] SandboxResult ForwardCall(void* ipc_area, IpcTag tag, const IpcArg* args,
                                        uint32_t count, IpcAnswer* answer);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_IPC_CLIENT_WIN_H_
