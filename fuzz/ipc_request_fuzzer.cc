// The broker's checks of a target's IPC request: the channel buffer (any bytes, any
// size the channel could have) copied and parsed. A request that passes CopyRequest
// has its count and entries inside the copy and in the documented ranges; ParseRequest
// of it gives exactly that many parameters, each within the copy (an in-out buffer
// points into it), and a copy is never longer than the channel.
#include <string.h>

#include <memory>

#include "fuzz/fuzz_support.h"
#include "sandbox/win/src/ipc/ipc_call_info.h"
#include "sandbox/win/src/ipc/ipc_channel_format.h"
#include "sandbox/win/src/ipc/ipc_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  if (size < 2 || size > sandbox::kIpcChannelSize + 2) return 0;
  // The first two bytes: the channel's size as the broker knows it.
  uint16_t claimed;
  memcpy(&claimed, data, 2);
  const size_t bytes = size - 2;
  // The buffer as large as the broker believes, its bytes the input's, in a block of
  // exactly that size.
  const uint32_t buffer_size = claimed % (sandbox::kIpcChannelSize + 64);
  std::unique_ptr<uint8_t[]> shared(new uint8_t[buffer_size ? buffer_size : 1]());
  memcpy(shared.get(), data + 2, bytes < buffer_size ? bytes : buffer_size);
  auto copy = std::make_unique<sandbox::RequestCopy>();
  if (!sandbox::CopyRequest(shared.get(), buffer_size, copy.get())) return 0;
  FUZZ_ASSERT(buffer_size >= 104 && buffer_size <= sandbox::kIpcChannelSize);
  const uint32_t count = copy->param_count();
  FUZZ_ASSERT(count <= sandbox::kMaxIpcParams);
  for (uint32_t i = 0; i < count; ++i) {
    const sandbox::ParameterEntry entry = copy->entry(i);
    FUZZ_ASSERT(entry.type >= 1 && entry.type <= 4);
    FUZZ_ASSERT(uint64_t{entry.offset} + entry.size <= buffer_size);
  }
  auto params = std::make_unique<sandbox::IpcParams>();
  if (!sandbox::ParseRequest(copy.get(), params.get())) return 0;
  FUZZ_ASSERT(params->count == count);
  for (uint32_t i = 0; i < params->count; ++i) {
    const sandbox::IpcParam& p = params->params[i];
    if (p.type == sandbox::kIpcParamInOut) {
      FUZZ_ASSERT(p.in_out >= copy->bytes &&
                  p.in_out + p.in_out_size <= copy->bytes + sizeof(copy->bytes));
    }
    if (p.type == sandbox::kIpcParamWString) {
      FUZZ_ASSERT(p.string.size() * 2 <= buffer_size);
    }
  }
  return 0;
}
