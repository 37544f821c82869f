// Copying, checking and parsing a request.
#include "sandbox/win/src/ipc/ipc_request.h"

#include <string.h>

#include <atomic>

#include "base/logging.h"

namespace sandbox {
namespace {

// Moves a request out of memory that another process can still write, then works only on that
// private copy. CopyRequest reads the count and the end offset once to size the copy, takes the
// bytes, checks them in the copy and sets the size last. ParseRequest runs after it, refuses a
// copy whose size is zero, and fills typed parameters, with in-out buffers pointing back into the
// copy.
template <typename T>
T LoadAt(const uint8_t* bytes, size_t offset) {
  T value;
  // memcpy allows any alignment: an 8-byte pointer's data may start at 164, which is not a
  // multiple of 8.
  memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

// A single read of a 32-bit field of the shared buffer.
uint32_t ReadShared32(const volatile uint8_t* shared, size_t offset) {
  return *reinterpret_cast<const volatile uint32_t*>(shared + offset);
}

constexpr size_t EntryOffset(uint32_t index) {
  return kParamEntriesOffset + sizeof(ParameterEntry) * index;
}

}  // namespace

uint32_t RequestCopy::tag() const { return LoadAt<uint32_t>(bytes, 0); }
uint32_t RequestCopy::in_out() const {
  return LoadAt<uint32_t>(bytes, offsetof(ChannelBufferHeader, in_out));
}
uint32_t RequestCopy::param_count() const { return LoadAt<uint32_t>(bytes, kParamCountOffset); }
ParameterEntry RequestCopy::entry(uint32_t index) const {
  return LoadAt<ParameterEntry>(bytes, EntryOffset(index));
}

bool CopyRequest(const volatile uint8_t* shared, uint32_t buffer_size, RequestCopy* out,
                 void (*between_reads)(void*), void* between_reads_context) {
  // Every early return leaves size at 0, which ParseRequest refuses.
  out->size = 0;
  if (buffer_size < kParamEntriesOffset || buffer_size > kIpcChannelSize) {
    LOG(ERROR) << "IPC request: channel size " << buffer_size << " is outside 104..1024";
    return false;
  }
  const uint32_t count = ReadShared32(shared, kParamCountOffset);
  // Bounding the count first keeps the table arithmetic small: 9 parameters give 104 + 12 * 10 =
  // 224.
  if (count > kMaxIpcParams) {
    LOG(ERROR) << "IPC request: " << count << " parameters (at most 9)";
    return false;
  }
  const uint32_t table_end = FirstParamDataOffset(count);
  if (table_end > buffer_size) {
    LOG(ERROR) << "IPC request: the entry table does not fit the buffer";
    return false;
  }
  // The entry at index count describes no parameter; its offset field marks the request's end. The
  // table check above keeps this read inside the buffer.
  const uint32_t end = ReadShared32(shared, EntryOffset(count) + offsetof(ParameterEntry, offset));
  if (end < table_end || end > buffer_size) {
    LOG(ERROR) << "IPC request: end offset " << end << " outside " << table_end << ".."
               << buffer_size;
    return false;
  }
  if (between_reads) between_reads(between_reads_context);
  for (uint32_t i = 0; i < end; ++i) out->bytes[i] = shared[i];
  // Clears bytes left from an earlier request when the caller reuses the copy.
  memset(out->bytes + end, 0, sizeof(out->bytes) - end);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // From here on only the copy is read. What was checked must still hold in it.
  if (out->param_count() != count || out->entry(count).offset != end) {
    LOG(ERROR) << "IPC request: the parameter count or end offset changed during the copy";
    return false;
  }
  // The parameter entries are first looked at here, in the copy, so a change made before or during
  // the copying is still checked.
  for (uint32_t i = 0; i < count; ++i) {
    const ParameterEntry e = out->entry(i);
    if (e.type == kIpcParamInvalid || e.type > kLastIpcParamType) {
      LOG(ERROR) << "IPC request: parameter " << i << " has the invalid type " << e.type;
      return false;
    }
    // The sum needs 64 bits: 200 + 0xFFFFFFF0 would wrap to 184 in 32 bits and pass as lying
    // before the end.
    const uint64_t data_end = uint64_t{e.offset} + e.size;
    if (e.offset < table_end || data_end > end) {
      LOG(ERROR) << "IPC request: parameter " << i << " (" << e.offset << ", " << e.size
                 << " bytes) lies outside the request's data " << table_end << ".." << end;
      return false;
    }
  }
  out->size = end;
  return true;
}

bool ParseRequest(RequestCopy* copy, IpcParams* params) {
  const uint32_t count = copy->param_count();
  if (count > kMaxIpcParams || copy->size == 0) return false;
  params->count = count;
  for (uint32_t i = 0; i < count; ++i) {
    const ParameterEntry e = copy->entry(i);
    IpcParam& p = params->params[i];
    // Drops values left over when params is reused.
    p = IpcParam();
    p.type = static_cast<IpcParamType>(e.type);
    const uint8_t* data = copy->bytes + e.offset;
    switch (e.type) {
      case kIpcParamUint32:
        if (e.size != sizeof(uint32_t)) {
          LOG(ERROR) << "IPC request: uint32 parameter " << i << " of size " << e.size;
          return false;
        }
        p.uint32_value = LoadAt<uint32_t>(data, 0);
        break;
      case kIpcParamPointer:
        if (e.size != sizeof(uint64_t)) {
          LOG(ERROR) << "IPC request: pointer parameter " << i << " of size " << e.size;
          return false;
        }
        p.pointer_value = LoadAt<uint64_t>(data, 0);
        break;
      case kIpcParamWString:
        if (e.size % sizeof(wchar_t) != 0) {
          LOG(ERROR) << "IPC request: string parameter " << i << " of odd size " << e.size;
          return false;
        }
        p.string.resize(e.size / sizeof(wchar_t));
        if (e.size) memcpy(p.string.data(), data, e.size);
        break;
      case kIpcParamInOut:
        // The handler gets a pointer into the copy, so the copy must outlive params, and writes
        // through it change the copy, not the shared buffer.
        p.in_out = copy->bytes + e.offset;
        p.in_out_size = e.size;
        break;
      default:
        LOG(ERROR) << "IPC request: parameter " << i << " has the invalid type " << e.type;
        return false;
    }
  }
  return true;
}

}  // namespace sandbox
