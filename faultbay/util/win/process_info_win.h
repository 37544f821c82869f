// ProcessInfo: the identity, bitness, loaded modules, memory map and handles of
// another process, read from outside through a process handle.
//
//   ProcessInfo info;
//   if (!info.Initialize(process)) return false;        // logged
//   for (const ProcessInfo::Module& module : info.Modules()) ...
//   if (!info.CheckRangeReadable(address, size)) ...    // logged
//
// The handle must carry PROCESS_QUERY_INFORMATION and PROCESS_VM_READ (the handler's
// client handles carry all access). A 64-bit reader reads both native processes and
// 32-bit WOW64 ones; the PEB and loader structures are then followed in the target's
// own bitness. Module list and memory map are read once, by Initialize; the handle
// list is read on its first request and cached. Not thread-safe.
#ifndef FAULTBAY_UTIL_WIN_PROCESS_INFO_WIN_H_
#define FAULTBAY_UTIL_WIN_PROCESS_INFO_WIN_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/win/windows_include.h"

namespace faultbay {

// A [base, base + size) range of another process's address space.
struct ProcessAddressRange {
  uint64_t base = 0;
  uint64_t size = 0;

  bool operator==(const ProcessAddressRange& other) const = default;
};

class ProcessInfo {
 public:
  struct Module {
    std::wstring name;  // the full DLL path
    uint64_t dll_base = 0;
    uint32_t size = 0;       // SizeOfImage
    uint32_t timestamp = 0;  // TimeDateStamp from the loader entry
  };

  struct Handle {
    std::wstring type_name;
    uint32_t handle = 0;
    uint32_t attributes = 0;
    uint32_t granted_access = 0;
    // References other than this reader's own duplicate and query.
    uint32_t pointer_count = 0;
    uint32_t handle_count = 0;
  };

  ProcessInfo() = default;
  ProcessInfo(const ProcessInfo&) = delete;
  ProcessInfo& operator=(const ProcessInfo&) = delete;

  // Reads the process's identity, PEB, command line, module list and memory map.
  // False (logged) when the system's own queries fail (basic information, or the
  // memory map from its start; a map that breaks off later is kept as far as it was
  // read, and so is one of more than 2^20 regions). The records in the process's memory may be damaged: an unreadable command
  // line stays empty, a module list that breaks off midway is kept as far as it was
  // read, and without readable loader data the modules are the images found in the
  // memory map (their names as the system reports the mapped files). Each missing
  // piece is logged. `process` must stay open for Handles().
  [[nodiscard]] bool Initialize(HANDLE process);

  uint32_t ProcessID() const { return process_id_; }
  uint32_t ParentProcessID() const { return parent_process_id_; }
  bool Is64Bit() const { return is_64_bit_; }
  bool IsWow64() const { return is_wow64_; }
  // The PEB of the target's own bitness and the number of bytes of it that matter.
  uint64_t PebAddress() const { return peb_address_; }
  uint64_t PebSize() const { return peb_size_; }
  const std::wstring& CommandLine() const { return command_line_; }
  // In load order; the first is the main executable.
  const std::vector<Module>& Modules() const { return modules_; }
  // Ascending from address 0.
  const std::vector<MEMORY_BASIC_INFORMATION64>& MemoryInfo() const { return memory_info_; }
  // The process's handles, read on the first call (an empty list when the system
  // query fails, logged).
  const std::vector<Handle>& Handles() const;

  // The parts of [address, address + size) that are committed and neither
  // PAGE_NOACCESS nor PAGE_GUARD, merged where they abut, in ascending order.
  std::vector<ProcessAddressRange> ReadableSubranges(uint64_t address, uint64_t size) const;
  // True when the whole range is readable; otherwise logs "fully unreadable" or
  // "partially unreadable" and returns false.
  [[nodiscard]] bool CheckRangeReadable(uint64_t address, uint64_t size) const;

 private:
  template <class Traits>
  [[nodiscard]] bool ReadProcessData();
  [[nodiscard]] bool ReadMemoryInfo();
  // The module list from the images mapped in the process (MEM_IMAGE allocations
  // with valid headers), in address order.
  void ReadModulesFromMemoryMap();
  std::vector<Handle> BuildHandleList() const;

  HANDLE process_ = nullptr;
  uint32_t process_id_ = 0;
  uint32_t parent_process_id_ = 0;
  bool is_64_bit_ = false;
  bool is_wow64_ = false;
  uint64_t peb_address_ = 0;
  uint64_t peb_size_ = 0;
  std::wstring command_line_;
  std::vector<Module> modules_;
  std::vector<MEMORY_BASIC_INFORMATION64> memory_info_;
  mutable std::optional<std::vector<Handle>> handles_;
};

// The readable parts of [address, address + size) according to `memory_info`, which
// must be in ascending order without overlaps, as the system's map is (see
// ProcessInfo::ReadableSubranges). Logarithmic in the size of the map. Exposed for
// tests of the clipping and merging.
std::vector<ProcessAddressRange> GetReadableRangesOfMemoryMap(
    uint64_t address, uint64_t size, const std::vector<MEMORY_BASIC_INFORMATION64>& memory_info);

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_WIN_PROCESS_INFO_WIN_H_
