// UnloadedModuleSnapshot: a module that the snapshotted process loaded and unloaded
// again, as recorded by the system's unload trace.
#ifndef FAULTBAY_SNAPSHOT_UNLOADED_MODULE_SNAPSHOT_H_
#define FAULTBAY_SNAPSHOT_UNLOADED_MODULE_SNAPSHOT_H_

#include <stdint.h>

#include <string>
#include <utility>

namespace faultbay {

class UnloadedModuleSnapshot {
 public:
  UnloadedModuleSnapshot(uint64_t address, uint64_t size, uint32_t checksum,
                         uint32_t timestamp, std::string name)
      : address_(address),
        size_(size),
        checksum_(checksum),
        timestamp_(timestamp),
        name_(std::move(name)) {}

  uint64_t Address() const { return address_; }
  uint64_t Size() const { return size_; }
  uint32_t Checksum() const { return checksum_; }
  uint32_t Timestamp() const { return timestamp_; }
  // UTF-8.
  const std::string& Name() const { return name_; }

 private:
  uint64_t address_;
  uint64_t size_;
  uint32_t checksum_;
  uint32_t timestamp_;
  std::string name_;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_UNLOADED_MODULE_SNAPSHOT_H_
