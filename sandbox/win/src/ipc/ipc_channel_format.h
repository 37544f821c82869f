// The layout of the shared IPC area between a broker and one target: a control block
// with one channel control per channel, followed by the channel buffers. Every record
// is little-endian and packed; the offsets are part of the format that both sides of
// the same executable read, so each one is asserted.
//
//   IPC area (8192 bytes by default):
//     0                        ChannelControlBlock header {channel count, mutex}
//     16 + 40 * i              ChannelControl of channel i
//     16 + 40 * n + 1024 * i   ChannelBuffer of channel i
//
//   ChannelBuffer (1024 bytes; the request and the answer share it):
//     0    tag, 4   in-out flag, 8   IpcAnswer (88 bytes), 96  parameter count,
//     104  ParameterEntry[count + 1] (the last holds only the end offset),
//     then the parameter data, each parameter at an 8-byte aligned offset.
//
// A target reads and writes these records in shared memory that the other side may
// change at any moment; the broker copies a request out before it looks at it.
#ifndef SANDBOX_WIN_SRC_IPC_IPC_CHANNEL_FORMAT_H_
#define SANDBOX_WIN_SRC_IPC_IPC_CHANNEL_FORMAT_H_

#include <stddef.h>
#include <stdint.h>

namespace sandbox {

inline constexpr uint32_t kIpcAreaSize = 8192;
inline constexpr uint32_t kIpcChannelSize = 1024;
inline constexpr uint32_t kMaxIpcParams = 9;
inline constexpr uint32_t kIpcExtendedValues = 8;

// Channel states (ChannelControl::state).
enum ChannelState : uint32_t {
  kChannelFree = 1,
  kChannelBusy = 2,          // the target wrote a request
  kChannelAcknowledged = 3,  // the broker took it (and later answered)
  kChannelAbandoned = 5,     // the target found the broker dead; never used again
};

// Types of a request's parameters. 0 and values above 4 are invalid.
enum IpcParamType : uint32_t {
  kIpcParamInvalid = 0,
  kIpcParamWString = 1,  // UTF-16, not terminated, size in bytes
  kIpcParamUint32 = 2,   // size 4
  kIpcParamPointer = 3,  // pointer-sized value, size 8
  kIpcParamInOut = 4,    // bytes the broker may change and copies back
};
inline constexpr uint32_t kLastIpcParamType = kIpcParamInOut;

#pragma pack(push, 1)

struct ChannelControl {
  uint64_t buffer_offset;  // from the start of the IPC area
  uint32_t state;          // ChannelState
  uint32_t padding0;
  uint64_t ping_event;  // the target's handle values
  uint64_t pong_event;
  uint32_t ipc_tag;  // tag of the pending request
  uint32_t padding1;
};
static_assert(sizeof(ChannelControl) == 40);
static_assert(offsetof(ChannelControl, buffer_offset) == 0);
static_assert(offsetof(ChannelControl, state) == 8);
static_assert(offsetof(ChannelControl, ping_event) == 16);
static_assert(offsetof(ChannelControl, pong_event) == 24);
static_assert(offsetof(ChannelControl, ipc_tag) == 32);

struct ChannelControlBlock {
  uint64_t channel_count;
  // The broker-alive mutex, a handle valid in the target; the target sets it to 0 when
  // it finds the broker dead.
  uint64_t broker_alive_mutex;
  ChannelControl channels[1];  // channel_count of them
};
static_assert(offsetof(ChannelControlBlock, channel_count) == 0);
static_assert(offsetof(ChannelControlBlock, broker_alive_mutex) == 8);
static_assert(offsetof(ChannelControlBlock, channels) == 16);
inline constexpr uint32_t kControlBlockHeaderSize = 16;

struct IpcAnswer {
  uint32_t tag;      // unused, 0
  uint32_t outcome;  // SandboxResult: 0 handled, 5 invalid / no handler, 6 refused
  uint32_t status;   // NTSTATUS or Windows error of the brokered operation
  uint32_t extended_count;
  uint64_t handle;  // valid in the target
  uint64_t extended[kIpcExtendedValues];
};
static_assert(sizeof(IpcAnswer) == 88);
static_assert(offsetof(IpcAnswer, outcome) == 4);
static_assert(offsetof(IpcAnswer, status) == 8);
static_assert(offsetof(IpcAnswer, extended_count) == 12);
static_assert(offsetof(IpcAnswer, handle) == 16);
static_assert(offsetof(IpcAnswer, extended) == 24);

struct ParameterEntry {
  uint32_t type;    // IpcParamType
  uint32_t offset;  // from the start of the buffer
  uint32_t size;
};
static_assert(sizeof(ParameterEntry) == 12);

struct ChannelBufferHeader {
  uint32_t tag;
  uint32_t in_out;  // 1 when a parameter is an in-out buffer
  IpcAnswer answer;
  uint32_t param_count;
  uint32_t padding;
  ParameterEntry params[1];  // param_count + 1 of them
};
static_assert(offsetof(ChannelBufferHeader, tag) == 0);
static_assert(offsetof(ChannelBufferHeader, in_out) == 4);
static_assert(offsetof(ChannelBufferHeader, answer) == 8);
static_assert(offsetof(ChannelBufferHeader, param_count) == 96);
static_assert(offsetof(ChannelBufferHeader, params) == 104);

#pragma pack(pop)

inline constexpr uint32_t kAnswerOffset = offsetof(ChannelBufferHeader, answer);
inline constexpr uint32_t kParamCountOffset = offsetof(ChannelBufferHeader, param_count);
inline constexpr uint32_t kParamEntriesOffset = offsetof(ChannelBufferHeader, params);

// Where the data of a request with `count` parameters starts (after count + 1 entries).
constexpr uint32_t FirstParamDataOffset(uint32_t count) {
  return kParamEntriesOffset + static_cast<uint32_t>(sizeof(ParameterEntry)) * (count + 1);
}
// The offset of the next parameter after one at `offset` of `size` bytes.
constexpr uint64_t NextParamOffset(uint64_t offset, uint64_t size) {
  return (offset + size + 7) & ~uint64_t{7};
}

// Number of channels an IPC area of `ipc_size` bytes holds with `channel_size` bytes
// per buffer (7 for 8192 and 1024).
constexpr uint64_t ChannelCountFor(uint64_t ipc_size, uint64_t channel_size) {
  return ipc_size < kControlBlockHeaderSize
             ? 0
             : (ipc_size - kControlBlockHeaderSize) / (channel_size + sizeof(ChannelControl));
}
static_assert(ChannelCountFor(kIpcAreaSize, kIpcChannelSize) == 7);

// Offset of buffer `index` in an area with `count` channels.
constexpr uint64_t ChannelBufferOffset(uint64_t count, uint64_t channel_size, uint64_t index) {
  return kControlBlockHeaderSize + sizeof(ChannelControl) * count + channel_size * index;
}

// Limits of the target when it builds a request: a wide string parameter may have at
// most 824 bytes, and no parameter may end beyond 1020.
inline constexpr uint32_t kMaxIpcStringBytes = 824;
inline constexpr uint32_t kMaxIpcNextOffset = 1020;

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_IPC_CHANNEL_FORMAT_H_
