// FakeProcessMemory: a ProcessMemory over byte ranges that a test places at chosen
// addresses; every other address is unreadable.
//
//   FakeProcessMemory memory;
//   memory.Add(0x10000, image.StateBytes());
//   snapshot.memory = &memory;
#ifndef COMPONENTS_SAMP_GUARD_TEST_FAKE_PROCESS_MEMORY_H_
#define COMPONENTS_SAMP_GUARD_TEST_FAKE_PROCESS_MEMORY_H_

#include <stdint.h>

#include <map>
#include <string>

#include "faultbay/util/process/process_memory.h"

namespace samp_guard::test {

class FakeProcessMemory final : public faultbay::ProcessMemory {
 public:
  // Places `bytes` at `address`; ranges must not overlap.
  void Add(uint64_t address, std::string bytes) { ranges_[address] = std::move(bytes); }
  // Reads so far, and the largest size asked for.
  int reads() const { return reads_; }
  size_t largest_read() const { return largest_read_; }

  int64_t ReadPartial(uint64_t address, size_t size, void* buffer) const override;

 private:
  std::map<uint64_t, std::string> ranges_;
  mutable int reads_ = 0;
  mutable size_t largest_read_ = 0;
};

}  // namespace samp_guard::test

#endif  // COMPONENTS_SAMP_GUARD_TEST_FAKE_PROCESS_MEMORY_H_
