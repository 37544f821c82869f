// The target side of the IPC channel. Only resolved system functions are called here
// (see the header), so no import of this file may be added.
#include "sandbox/win/src/target/ipc_client_win.h"

#include "base/win/windows_include.h"
#include "sandbox/win/src/platform/system_function_types_win.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

// Relative time-outs in 100 ns units.
constexpr LONGLONG kAnswerTimeout = -10'000'000;     // 1 s
constexpr LONGLONG kFreeChannelTimeout = -500'000;   // 50 ms

volatile ChannelControlBlock* Block(uint8_t* area) {
  return reinterpret_cast<volatile ChannelControlBlock*>(area);
}

// The number of channels, bounded by what an area of the announced size can hold.
uint64_t ChannelCount(uint8_t* area) {
  const uint64_t ipc_size = g_shared_ipc_size ? g_shared_ipc_size : kIpcAreaSize;
  const uint64_t most = ChannelCountFor(ipc_size, kIpcChannelSize);
  const uint64_t count = Block(area)->channel_count;
  return count < most ? count : most;
}

// memcpy through the resolved table; a plain byte loop before it is resolved (volatile,
// so that the compiler does not turn it into a call of the imported memcpy).
void CopyBytes(void* destination, const void* source, size_t size) {
  if (auto copy = reinterpret_cast<MemcpyFunction>(g_system_functions.memcpy)) {
    copy(destination, source, size);
    return;
  }
  auto* d = static_cast<volatile uint8_t*>(destination);
  const auto* s = static_cast<const volatile uint8_t*>(source);
  for (size_t i = 0; i < size; ++i) d[i] = s[i];
}

template <typename T>
void Store(uint8_t* at, T value) {
  CopyBytes(at, &value, sizeof(value));
}

volatile LONG* StateOf(volatile ChannelControl* control) {
  return reinterpret_cast<volatile LONG*>(&control->state);
}

}  // namespace

IpcClient::IpcClient(void* ipc_area) : area_(static_cast<uint8_t*>(ipc_area)) {}

int IpcClient::ChannelIndex(const uint8_t* buffer) const {
  const uint64_t count = ChannelCount(area_);
  const uint8_t* first = area_ + ChannelBufferOffset(count, kIpcChannelSize, 0);
  if (buffer < first) return -1;
  const uint64_t distance = static_cast<uint64_t>(buffer - first);
  if (distance % kIpcChannelSize != 0 || distance / kIpcChannelSize >= count) return -1;
  return static_cast<int>(distance / kIpcChannelSize);
}

uint8_t* IpcClient::AcquireChannel() {
  auto wait = reinterpret_cast<NtWaitForSingleObjectFunction>(g_system_functions.NtWaitForSingleObject);
  const uint64_t count = ChannelCount(area_);
  if (count == 0 || !wait) return nullptr;
  volatile ChannelControlBlock* block = Block(area_);
  for (;;) {
    for (uint64_t i = 0; i < count; ++i) {
      volatile ChannelControl* control = &block->channels[i];
      if (InterlockedCompareExchange(StateOf(control), kChannelBusy, kChannelFree) ==
          kChannelFree) {
        return area_ + ChannelBufferOffset(count, kIpcChannelSize, i);
      }
    }
    // All busy: wait a little, on the mutex so that a dead broker ends the wait.
    LARGE_INTEGER timeout;
    timeout.QuadPart = kFreeChannelTimeout;
    const auto mutex = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(block->broker_alive_mutex));
    if (wait(mutex, FALSE, &timeout) != kStatusTimeout) return nullptr;
  }
}

SandboxResult IpcClient::ExchangeOnChannel(uint8_t* buffer, IpcAnswer* answer) {
  auto signal_and_wait = reinterpret_cast<NtSignalAndWaitForSingleObjectFunction>(
      g_system_functions.NtSignalAndWaitForSingleObject);
  auto wait = reinterpret_cast<NtWaitForSingleObjectFunction>(g_system_functions.NtWaitForSingleObject);
  const int index = ChannelIndex(buffer);
  if (index < 0 || !signal_and_wait || !wait) return kSandboxIpcChannelError;
  volatile ChannelControlBlock* block = Block(area_);
  volatile ChannelControl* control = &block->channels[index];
  control->ipc_tag = *reinterpret_cast<volatile uint32_t*>(buffer);
  const auto ping = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(control->ping_event));
  const auto pong = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(control->pong_event));

  LARGE_INTEGER timeout;
  timeout.QuadPart = kAnswerTimeout;
  NtStatus status = signal_and_wait(ping, pong, FALSE, &timeout);
  while (status != kStatusSuccess) {
    if (status != kStatusTimeout) return kSandboxIpcChannelError;
    // No answer within a second: is the broker still there?
    LARGE_INTEGER now;
    now.QuadPart = 0;
    const auto mutex = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(block->broker_alive_mutex));
    if (wait(mutex, FALSE, &now) != kStatusTimeout) {
      InterlockedExchange(StateOf(control), kChannelAbandoned);
      block->broker_alive_mutex = 0;
      return kSandboxIpcChannelError;
    }
    timeout.QuadPart = kAnswerTimeout;
    status = wait(pong, FALSE, &timeout);
  }
  CopyBytes(answer, buffer + kAnswerOffset, sizeof(IpcAnswer));
  return static_cast<SandboxResult>(answer->outcome);
}

void IpcClient::ReleaseChannel(uint8_t* buffer) {
  const int index = ChannelIndex(buffer);
  if (index < 0) return;
  InterlockedExchange(StateOf(&Block(area_)->channels[index]), kChannelFree);
}

SandboxResult ForwardCall(void* ipc_area, IpcTag tag, const IpcArg* args, uint32_t count,
                          IpcAnswer* answer) {
  if (!ipc_area || !g_system_functions.initialized || count > kMaxIpcParams) {
    return kSandboxIpcSetupFailed;
  }
  IpcClient client(ipc_area);
  uint8_t* buffer = client.AcquireChannel();
  if (!buffer) return kSandboxIpcSetupFailed;

  Store<uint32_t>(buffer + offsetof(ChannelBufferHeader, tag), static_cast<uint32_t>(tag));
  Store<uint32_t>(buffer + kParamCountOffset, count);
  uint32_t in_out = 0;
  uint64_t offset = FirstParamDataOffset(count);
  for (uint32_t i = 0; i < count; ++i) {
    const IpcArg& arg = args[i];
    const uint64_t next = NextParamOffset(offset, arg.size);
    if ((arg.type == kIpcParamWString && arg.size > kMaxIpcStringBytes) ||
        next > kMaxIpcNextOffset) {
      client.ReleaseChannel(buffer);
      return kSandboxIpcSetupFailed;
    }
    const ParameterEntry entry = {arg.type, static_cast<uint32_t>(offset), arg.size};
    Store(buffer + kParamEntriesOffset + sizeof(ParameterEntry) * i, entry);
    if (arg.type == kIpcParamUint32) {
      Store<uint32_t>(buffer + offset, static_cast<uint32_t>(arg.value));
    } else if (arg.type == kIpcParamPointer) {
      Store<uint64_t>(buffer + offset, arg.value);
    } else if (arg.size) {
      CopyBytes(buffer + offset, arg.data, arg.size);
    }
    if (arg.type == kIpcParamInOut) in_out = 1;
    offset = next;
  }
  const ParameterEntry end = {kIpcParamInvalid, static_cast<uint32_t>(offset), 0};
  Store(buffer + kParamEntriesOffset + sizeof(ParameterEntry) * count, end);
  Store<uint32_t>(buffer + offsetof(ChannelBufferHeader, in_out), in_out);

  const SandboxResult result = client.ExchangeOnChannel(buffer, answer);
  if (result == kSandboxIpcChannelError) return result;  // the channel stays abandoned
  if (result == kSandboxOk && in_out) {
    // The broker wrote its changed copy back; hand the in-out bytes to the caller.
    for (uint32_t i = 0; i < count; ++i) {
      if (args[i].type != kIpcParamInOut || !args[i].size) continue;
      ParameterEntry entry;
      CopyBytes(&entry, buffer + kParamEntriesOffset + sizeof(ParameterEntry) * i, sizeof(entry));
      if (entry.size == args[i].size && uint64_t{entry.offset} + entry.size <= kIpcChannelSize) {
        CopyBytes(const_cast<void*>(args[i].data), buffer + entry.offset, entry.size);
      }
    }
  }
  client.ReleaseChannel(buffer);
  return result;
}

}  // namespace sandbox
