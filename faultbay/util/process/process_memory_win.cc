// ProcessMemoryWin: reads of another process through ReadProcessMemory.
#include "faultbay/util/process/process_memory_win.h"

#include <stdio.h>

#include <algorithm>

#include "base/logging.h"

namespace faultbay {

bool ProcessMemoryWin::Initialize(HANDLE process) {
  process_ = process;
  if (!process_info_.Initialize(process)) {
    LOG(ERROR) << "Failed to initialize ProcessInfo.";
    return false;
  }
  return true;
}

int64_t ProcessMemoryWin::ReadPartial(uint64_t address, size_t size, void* buffer) const {
  if (size == 0) return 0;
  SIZE_T bytes_read = 0;
  if (ReadProcessMemory(process_, reinterpret_cast<const void*>(address), buffer, size,
                        &bytes_read)) {
    return static_cast<int64_t>(bytes_read);
  }
  // A read that crosses into an unreadable page fails as a whole, and what it did
  // copy is not reported reliably. Retry up to the end of the first page, which is
  // either readable or not at all.
  if (GetLastError() == ERROR_PARTIAL_COPY) {
    const size_t to_page_end = 4096 - static_cast<size_t>(address % 4096);
    const size_t retry = std::min(size, to_page_end);
    bytes_read = 0;
    if (ReadProcessMemory(process_, reinterpret_cast<const void*>(address), buffer, retry,
                          &bytes_read)) {
      return static_cast<int64_t>(bytes_read);
    }
  }
  char text[96];
  snprintf(text, sizeof(text), "ReadMemory at 0x%llx of %zu bytes failed",
           static_cast<unsigned long long>(address), size);
  PLOG(ERROR) << text;
  return -1;
}

size_t ProcessMemoryWin::ReadAvailableMemory(uint64_t address, size_t size,
                                             void* buffer) const {
  const std::vector<ProcessAddressRange> ranges =
      process_info_.ReadableSubranges(address, size);
  char text[128];
  if (ranges.empty()) {
    snprintf(text, sizeof(text), "range at 0x%llx, size 0x%zx completely inaccessible",
             static_cast<unsigned long long>(address), size);
    LOG(ERROR) << text;
    return 0;
  }
  if (ranges[0].base != address) {
    snprintf(text, sizeof(text), "start of range at 0x%llx, size 0x%zx inaccessible",
             static_cast<unsigned long long>(address), size);
    LOG(ERROR) << text;
    return 0;
  }
  const size_t first = static_cast<size_t>(std::min<uint64_t>(ranges[0].size, size));
  return Read(address, first, buffer) ? first : 0;
}

}  // namespace faultbay
