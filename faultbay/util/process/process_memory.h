// ProcessMemory: byte-level reads of another process's memory that tolerate holes.
//
// The platform form (ProcessMemoryWin) supplies ReadPartial, the one primitive that
// may read fewer bytes than asked; everything else is built on it here:
//
//   ProcessMemoryWin memory;
//   if (!memory.Initialize(process)) return false;
//   uint64_t value;
//   if (!memory.Read(address, sizeof(value), &value)) return false;   // logged
//   std::string name;
//   if (!memory.ReadNulTerminatedLimited(name_address, 256, &name)) return false;
//
// The memory of the other process is hostile input: every read is bounded by the
// caller's size, and nothing is trusted to be terminated.
#ifndef FAULTBAY_UTIL_PROCESS_PROCESS_MEMORY_H_
#define FAULTBAY_UTIL_PROCESS_PROCESS_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace faultbay {

class ProcessMemory {
 public:
  virtual ~ProcessMemory() = default;

  // Reads up to `size` bytes at `address` into `buffer`. Returns the number of bytes
  // read (possibly fewer than asked when the range runs into unreadable memory), or
  // -1 on failure (logged).
  [[nodiscard]] virtual int64_t ReadPartial(uint64_t address, size_t size,
                                            void* buffer) const = 0;

  // Reads exactly `size` bytes; false (logged) when any of them cannot be read.
  [[nodiscard]] bool Read(uint64_t address, size_t size, void* buffer) const;

  // Reads a NUL-terminated string at `address`, without the NUL. False (logged
  // "unterminated string") when unreadable memory comes before the NUL.
  [[nodiscard]] bool ReadNulTerminated(uint64_t address, std::string* string) const;
  // As ReadNulTerminated, looking at no more than `limit` bytes (NUL included); no NUL
  // within them is a failure.
  [[nodiscard]] bool ReadNulTerminatedLimited(uint64_t address, size_t limit,
                                              std::string* string) const;

 private:
  [[nodiscard]] bool ReadNulTerminatedInternal(uint64_t address, bool has_limit, size_t limit,
                                               std::string* string) const;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_PROCESS_PROCESS_MEMORY_H_
