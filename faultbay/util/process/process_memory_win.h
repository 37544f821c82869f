// ProcessMemoryWin: ProcessMemory over ReadProcessMemory, for a process handle with
// PROCESS_VM_READ and PROCESS_QUERY_INFORMATION.
//
//   ProcessMemoryWin memory;
//   if (!memory.Initialize(process)) return false;
//   std::vector<char> bytes(size);
//   size_t got = memory.ReadAvailableMemory(address, size, bytes.data());
//
// It keeps its own ProcessInfo, whose memory map tells ReadAvailableMemory which
// parts of a request are readable. The map is taken once, at Initialize: readers of a
// process that is not held still may find it out of date.
#ifndef FAULTBAY_UTIL_PROCESS_PROCESS_MEMORY_WIN_H_
#define FAULTBAY_UTIL_PROCESS_PROCESS_MEMORY_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include "base/win/windows_include.h"
#include "faultbay/util/process/process_memory.h"
#include "faultbay/util/win/process_info_win.h"

namespace faultbay {

class ProcessMemoryWin final : public ProcessMemory {
 public:
  ProcessMemoryWin() = default;
  ProcessMemoryWin(const ProcessMemoryWin&) = delete;
  ProcessMemoryWin& operator=(const ProcessMemoryWin&) = delete;
  ~ProcessMemoryWin() override = default;

  // `process` must outlive this object. Logs "Failed to initialize ProcessInfo." and
  // fails when the process cannot be examined.
  [[nodiscard]] bool Initialize(HANDLE process);

  // A read that runs into an unreadable page returns the bytes before it.
  [[nodiscard]] int64_t ReadPartial(uint64_t address, size_t size, void* buffer) const override;

  // Reads the readable prefix of [address, address + size): the bytes from `address`
  // to the first unreadable page. Returns the number read; 0 (logged) when the range
  // has no readable part or its start is unreadable.
  [[nodiscard]] size_t ReadAvailableMemory(uint64_t address, size_t size, void* buffer) const;

  const ProcessInfo& process_info() const { return process_info_; }

 private:
  HANDLE process_ = nullptr;
  ProcessInfo process_info_;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_PROCESS_PROCESS_MEMORY_WIN_H_
