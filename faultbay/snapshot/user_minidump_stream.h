// UserMinidumpStream: an extra minidump stream that a module of the snapshotted
// process asked for: a stream type and the memory that forms its body.
#ifndef FAULTBAY_SNAPSHOT_USER_MINIDUMP_STREAM_H_
#define FAULTBAY_SNAPSHOT_USER_MINIDUMP_STREAM_H_

#include <stdint.h>

#include <memory>

#include "faultbay/snapshot/memory_snapshot.h"

namespace faultbay {

class UserMinidumpStream {
 public:
  UserMinidumpStream(uint32_t stream_type, std::unique_ptr<const MemorySnapshot> memory)
      : stream_type_(stream_type), memory_(std::move(memory)) {}
  UserMinidumpStream(const UserMinidumpStream&) = delete;
  UserMinidumpStream& operator=(const UserMinidumpStream&) = delete;

  uint32_t stream_type() const { return stream_type_; }
  // Never null.
  const MemorySnapshot* memory() const { return memory_.get(); }

 private:
  uint32_t stream_type_;
  std::unique_ptr<const MemorySnapshot> memory_;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_USER_MINIDUMP_STREAM_H_
