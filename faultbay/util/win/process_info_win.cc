// ProcessInfo: reads the PEB, loader lists, memory map and handle table of another
// process.
#include "faultbay/util/win/process_info_win.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/util/win/nt_internals_win.h"
#include "faultbay/util/win/process_structs_win.h"

#include <psapi.h>

namespace faultbay {
namespace {

// A loader list is a linked structure of the target: a damaged one must not keep
// the reader walking forever. No real process comes near this many modules.
constexpr size_t kMaxModules = 16384;

// The memory map is walked one region per query; a process that splits its address
// space into ever more regions must not keep the walk going without end. Far more
// than any real process has.
constexpr size_t kMaxMemoryRegions = size_t{1} << 20;

// Reads the whole of [address, address + size) or fails with a log line naming
// `what`.
[[nodiscard]] bool ReadStruct(HANDLE process, uint64_t address, size_t size, void* buffer,
                              const char* what) {
  SIZE_T bytes_read = 0;
  if (!ReadProcessMemory(process, reinterpret_cast<const void*>(address), buffer, size,
                         &bytes_read)) {
    PLOG(ERROR) << "ReadProcessMemory " << what;
    return false;
  }
  if (bytes_read != size) {
    LOG(ERROR) << "ReadProcessMemory " << what << " incorrect size";
    return false;
  }
  return true;
}

template <class Traits>
[[nodiscard]] bool ReadUnicodeString(HANDLE process,
                                     const process_types::UNICODE_STRING<Traits>& string,
                                     std::wstring* result) {
  result->clear();
  if (string.Length == 0) return true;
  std::wstring text(string.Length / sizeof(wchar_t), L'\0');
  if (text.empty()) return true;
  SIZE_T bytes_read = 0;
  const size_t bytes = text.size() * sizeof(wchar_t);
  if (!ReadProcessMemory(process, reinterpret_cast<const void*>(uint64_t{string.Buffer}),
                         text.data(), bytes, &bytes_read)) {
    PLOG(ERROR) << "ReadProcessMemory UNICODE_STRING";
    return false;
  }
  if (bytes_read != bytes) {
    LOG(ERROR) << "ReadProcessMemory UNICODE_STRING incorrect size";
    return false;
  }
  result->swap(text);
  return true;
}

// Calls NtQueryObject once with `size` bytes and, when the system says that was too
// small, once more with the size it asked for.
std::unique_ptr<uint8_t[]> QueryObject(HANDLE handle, ULONG information_class, ULONG size,
                                       ULONG* result_size) {
  auto buffer = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]());
  if (!buffer) return nullptr;
  ULONG returned = 0;
  NTSTATUS status = NtQueryObject(handle, information_class, buffer.get(), size, &returned);
  if (status == kStatusInfoLengthMismatch && returned > size) {
    size = returned;
    buffer.reset(new (std::nothrow) uint8_t[size]());
    if (!buffer) return nullptr;
    status = NtQueryObject(handle, information_class, buffer.get(), size, &returned);
  }
  if (!NtSuccess(status)) {
    LOG(ERROR) << "NtQueryObject: " << NtStatusText(status);
    return nullptr;
  }
  *result_size = size;
  return buffer;
}

}  // namespace

bool ProcessInfo::Initialize(HANDLE process) {
  process_ = process;

  is_wow64_ = false;
  if (IsWow64ProcessFunction is_wow64_process = GetIsWow64Process()) {
    BOOL wow64 = FALSE;
    if (!is_wow64_process(process, &wow64)) {
      PLOG(ERROR) << "IsWow64Process";
    } else {
      is_wow64_ = wow64 != FALSE;
    }
  }
  if (is_wow64_) {
    is_64_bit_ = false;
  } else {
    SYSTEM_INFO system_info;
    GetSystemInfo(&system_info);
    is_64_bit_ = system_info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
  }

  NtProcessBasicInformation basic = {};
  ULONG returned = 0;
  NTSTATUS status = NtQueryInformationProcess(process, kProcessBasicInformation, &basic,
                                              sizeof(basic), &returned);
  if (!NtSuccess(status)) {
    LOG(ERROR) << "NtQueryInformationProcess: " << NtStatusText(status);
    return false;
  }
  if (returned != sizeof(basic)) {
    LOG(ERROR) << "NtQueryInformationProcess incorrect size";
    return false;
  }
  process_id_ = static_cast<uint32_t>(basic.UniqueProcessId);
  parent_process_id_ = static_cast<uint32_t>(basic.InheritedFromUniqueProcessId);
  peb_address_ = reinterpret_cast<uintptr_t>(basic.PebBaseAddress);

  if (is_wow64_) {
    ULONG_PTR peb32 = 0;
    status = NtQueryInformationProcess(process, kProcessWow64Information, &peb32,
                                       sizeof(peb32), &returned);
    if (!NtSuccess(status)) {
      LOG(ERROR) << "NtQueryInformationProcess: " << NtStatusText(status);
      return false;
    }
    if (peb32 > 0xFFFFFFFFu) {
      char text[64];
      snprintf(text, sizeof(text), "peb address 0x%llx out of range",
               static_cast<unsigned long long>(peb32));
      LOG(ERROR) << text;
      return false;
    }
    peb_address_ = peb32;
  }

  if (!ReadMemoryInfo()) {
    LOG(ERROR) << "ReadMemoryInfo failed";
    return false;
  }
  // The process's own records of itself live in its memory, where a damaged or
  // hostile process may have broken them. What cannot be read is left out (logged);
  // the rest of the process can still be captured.
  const bool read = is_64_bit_ ? ReadProcessData<process_types::Traits64>()
                               : ReadProcessData<process_types::Traits32>();
  if (!read) {
    LOG(WARNING) << "ReadProcessData failed: modules taken from the memory map";
    ReadModulesFromMemoryMap();
  }
  return true;
}

template <class Traits>
bool ProcessInfo::ReadProcessData() {
  using process_types::kReadSize;
  process_types::PEB<Traits> peb = {};
  peb_size_ = kReadSize<decltype(peb)>;
  if (!ReadStruct(process_, peb_address_, kReadSize<decltype(peb)>, &peb, "PEB")) {
    LOG(WARNING) << "PEB unreadable: no command line, no loader data";
    return false;
  }

  process_types::RTL_USER_PROCESS_PARAMETERS<Traits> parameters = {};
  if (!ReadStruct(process_, peb.ProcessParameters, kReadSize<decltype(parameters)>,
                  &parameters, "RTL_USER_PROCESS_PARAMETERS")) {
    LOG(WARNING) << "process parameters unreadable: no command line";
  } else if (!ReadUnicodeString(process_, parameters.CommandLine, &command_line_)) {
    LOG(WARNING) << "command line unreadable";
    command_line_.clear();
  }

  process_types::PEB_LDR_DATA<Traits> ldr = {};
  if (!ReadStruct(process_, peb.Ldr, kReadSize<decltype(ldr)>, &ldr, "PEB_LDR_DATA")) {
    LOG(WARNING) << "loader data unreadable: no module list";
    return false;
  }

  // From the first link to the last one, both included. The head itself is not an
  // entry: meeting it again (an empty or damaged list) ends the walk.
  const uint64_t head =
      uint64_t{peb.Ldr} + offsetof(process_types::PEB_LDR_DATA<Traits>, InLoadOrderModuleList);
  const uint64_t last = ldr.InLoadOrderModuleList.Blink;
  uint64_t current = ldr.InLoadOrderModuleList.Flink;
  while (current != head && modules_.size() < kMaxModules) {
    process_types::LDR_DATA_TABLE_ENTRY<Traits> entry = {};
    if (!ReadStruct(process_, current, kReadSize<decltype(entry)>, &entry,
                    "LDR_DATA_TABLE_ENTRY")) {
      break;
    }
    Module module;
    if (!ReadUnicodeString(process_, entry.FullDllName, &module.name)) module.name.clear();
    module.dll_base = entry.DllBase;
    module.size = entry.SizeOfImage;
    module.timestamp = entry.TimeDateStamp;
    modules_.push_back(std::move(module));
    if (current == last) break;
    current = entry.InLoadOrderLinks.Flink;
  }
  if (modules_.size() == kMaxModules) {
    LOG(WARNING) << "module list cut at " << kMaxModules << " entries";
  }
  if (modules_.empty()) {
    LOG(WARNING) << "loader data damaged: empty module list";
    return false;
  }
  return true;
}

void ProcessInfo::ReadModulesFromMemoryMap() {
  modules_.clear();
  for (const MEMORY_BASIC_INFORMATION64& region : memory_info_) {
    if (region.Type != MEM_IMAGE || region.BaseAddress != region.AllocationBase ||
        region.State != MEM_COMMIT) {
      continue;
    }
    // The headers of a mapped image: they give the size and the link time that the
    // loader's entry would have given.
    IMAGE_DOS_HEADER dos = {};
    if (!ReadStruct(process_, region.BaseAddress, sizeof(dos), &dos, "IMAGE_DOS_HEADER") ||
        dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
        static_cast<uint64_t>(dos.e_lfanew) > region.RegionSize) {
      continue;
    }
    // The fields read sit at the same offsets in the 32- and 64-bit headers.
    IMAGE_NT_HEADERS32 nt = {};
    if (!ReadStruct(process_, region.BaseAddress + static_cast<uint64_t>(dos.e_lfanew),
                    sizeof(nt), &nt, "IMAGE_NT_HEADERS") ||
        nt.Signature != IMAGE_NT_SIGNATURE) {
      continue;
    }
    Module module;
    module.dll_base = region.BaseAddress;
    module.size = nt.OptionalHeader.SizeOfImage;
    module.timestamp = nt.FileHeader.TimeDateStamp;
    wchar_t name[MAX_PATH + 1] = {};
    const DWORD length = K32GetMappedFileNameW(
        process_, reinterpret_cast<void*>(region.BaseAddress), name, MAX_PATH);
    module.name.assign(name, std::min<DWORD>(length, MAX_PATH));
    modules_.push_back(std::move(module));
    if (modules_.size() == kMaxModules) break;
  }
  LOG(WARNING) << modules_.size() << " modules found in the memory map";
}

bool ProcessInfo::ReadMemoryInfo() {
  memory_info_.clear();
  uint64_t address = 0;
  for (;;) {
    if (memory_info_.size() == kMaxMemoryRegions) {
      LOG(WARNING) << "memory map cut at 0x" << std::hex << address << std::dec << " after "
                   << kMaxMemoryRegions << " regions";
      return true;
    }
    MEMORY_BASIC_INFORMATION info = {};
    if (!VirtualQueryEx(process_, reinterpret_cast<const void*>(address), &info,
                        sizeof(info))) {
      // The query past the last region of the address space reports an invalid
      // parameter: that is the normal end of the walk.
      if (GetLastError() == ERROR_INVALID_PARAMETER) return true;
      PLOG(ERROR) << "VirtualQueryEx";
      // A map that breaks off midway (the process is ending, say) still describes
      // what lies below; only a process whose map cannot be read at all fails.
      if (memory_info_.empty()) return false;
      LOG(WARNING) << "memory map cut at 0x" << std::hex << address;
      return true;
    }
    if (info.RegionSize == 0) {
      LOG(ERROR) << "RegionSize == 0";
      if (memory_info_.empty()) return false;
      LOG(WARNING) << "memory map cut at 0x" << std::hex << address;
      return true;
    }
    MEMORY_BASIC_INFORMATION64 entry = {};
    entry.BaseAddress = reinterpret_cast<uintptr_t>(info.BaseAddress);
    entry.AllocationBase = reinterpret_cast<uintptr_t>(info.AllocationBase);
    entry.AllocationProtect = info.AllocationProtect;
    entry.RegionSize = info.RegionSize;
    entry.State = info.State;
    entry.Protect = info.Protect;
    entry.Type = info.Type;
    memory_info_.push_back(entry);

    const uint64_t next = entry.BaseAddress + entry.RegionSize;
    if (next <= address) return true;  // wrapped at the top of the address space
    address = next;
    if (!is_64_bit_ && address > 0xFFFFFFFFu) return true;
  }
}

const std::vector<ProcessInfo::Handle>& ProcessInfo::Handles() const {
  if (!handles_) handles_ = BuildHandleList();
  return *handles_;
}

std::vector<ProcessInfo::Handle> ProcessInfo::BuildHandleList() const {
  std::vector<Handle> result;
  ULONG size = 2 * 1024 * 1024;
  constexpr ULONG kMaxSize = 32 * 1024 * 1024;
  std::unique_ptr<uint8_t[]> buffer;
  ULONG returned = 0;
  for (;;) {
    // The table of the whole system can be large; running out of memory here must
    // cost the handle list, not the capture.
    buffer.reset(new (std::nothrow) uint8_t[size]);
    if (!buffer) {
      LOG(ERROR) << "UncheckedAllocate";
      return result;
    }
    returned = 0;
    NTSTATUS status = NtQuerySystemInformation(kSystemExtendedHandleInformation,
                                               buffer.get(), size, &returned);
    if (status == kStatusInfoLengthMismatch && size < kMaxSize) {
      size *= 2;
      continue;
    }
    if (!NtSuccess(status)) {
      LOG(ERROR) << "NtQuerySystemInformation SystemExtendedHandleInformation: "
                 << NtStatusText(status);
      return result;
    }
    break;
  }

  const auto* header = reinterpret_cast<const NtSystemHandleInformationEx*>(buffer.get());
  const size_t capacity =
      (std::min<size_t>(size, returned ? returned : size) - sizeof(*header)) /
      sizeof(NtSystemHandleTableEntryInfoEx);
  const size_t count = std::min<size_t>(header->NumberOfHandles, capacity);
  const auto* entries = reinterpret_cast<const NtSystemHandleTableEntryInfoEx*>(
      buffer.get() + sizeof(*header));
  for (size_t i = 0; i < count; ++i) {
    const NtSystemHandleTableEntryInfoEx& entry = entries[i];
    if (entry.UniqueProcessId != process_id_) continue;
    Handle handle;
    handle.handle = static_cast<uint32_t>(entry.HandleValue);
    handle.granted_access = entry.GrantedAccess;
    handle.attributes = entry.HandleAttributes;

    HANDLE duplicate_raw = nullptr;
    if (DuplicateHandle(process_, reinterpret_cast<HANDLE>(entry.HandleValue),
                        GetCurrentProcess(), &duplicate_raw, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
      base::win::ScopedHandle duplicate(duplicate_raw);
      ULONG basic_size = 0;
      if (auto basic = QueryObject(duplicate.get(), kObjectBasicInformation,
                                   sizeof(NtPublicObjectBasicInformation), &basic_size)) {
        const auto* info = reinterpret_cast<const NtPublicObjectBasicInformation*>(basic.get());
        // The duplicate adds one handle and one reference, and the query holds a
        // second reference while it runs. A system that counts differently must not
        // make the numbers wrap around.
        handle.pointer_count = info->PointerCount >= 2 ? info->PointerCount - 2 : 0;
        handle.handle_count = info->HandleCount >= 1 ? info->HandleCount - 1 : 0;
      }
      ULONG type_size = 0;
      if (auto type = QueryObject(duplicate.get(), kObjectTypeInformation,
                                  sizeof(NtPublicObjectTypeInformation), &type_size)) {
        const auto* info = reinterpret_cast<const NtPublicObjectTypeInformation*>(type.get());
        // The name's buffer lies inside the returned block; never trust it beyond.
        const uint8_t* begin = type.get();
        const uint8_t* end = begin + type_size;
        const auto* name = reinterpret_cast<const uint8_t*>(info->TypeName.Buffer);
        const size_t name_bytes = info->TypeName.Length & ~size_t{1};
        if (name && name >= begin && name <= end &&
            name_bytes <= static_cast<size_t>(end - name)) {
          handle.type_name.assign(reinterpret_cast<const wchar_t*>(name),
                                  name_bytes / sizeof(wchar_t));
        }
      }
    }
    result.push_back(std::move(handle));
  }
  return result;
}

std::vector<ProcessAddressRange> GetReadableRangesOfMemoryMap(
    uint64_t address, uint64_t size,
    const std::vector<MEMORY_BASIC_INFORMATION64>& memory_info) {
  std::vector<ProcessAddressRange> result;
  if (size == 0) return result;
  const uint64_t end = size > UINT64_MAX - address ? UINT64_MAX : address + size;
  // The map is in ascending order: start at the last region that begins at or below
  // `address`, so that a lookup costs log(regions) plus the regions it covers (the
  // pointer scan makes one lookup per stack word of every thread).
  auto first = std::upper_bound(
      memory_info.begin(), memory_info.end(), address,
      [](uint64_t value, const MEMORY_BASIC_INFORMATION64& region) {
        return value < region.BaseAddress;
      });
  if (first != memory_info.begin()) --first;
  for (auto it = first; it != memory_info.end() && it->BaseAddress < end; ++it) {
    const MEMORY_BASIC_INFORMATION64& region = *it;
    const uint64_t region_end = region.RegionSize > UINT64_MAX - region.BaseAddress
                                    ? UINT64_MAX
                                    : region.BaseAddress + region.RegionSize;
    if (region_end <= address) continue;
    if (region.State != MEM_COMMIT) continue;
    if (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) continue;
    const uint64_t start = std::max(region.BaseAddress, address);
    const uint64_t stop = std::min(region_end, end);
    if (!result.empty() && result.back().base + result.back().size == start) {
      result.back().size += stop - start;
    } else {
      result.push_back({start, stop - start});
    }
  }
  return result;
}

std::vector<ProcessAddressRange> ProcessInfo::ReadableSubranges(uint64_t address,
                                                               uint64_t size) const {
  return GetReadableRangesOfMemoryMap(address, size, memory_info_);
}

bool ProcessInfo::CheckRangeReadable(uint64_t address, uint64_t size) const {
  const std::vector<ProcessAddressRange> ranges = ReadableSubranges(address, size);
  if (ranges.size() == 1 && ranges[0].base == address && ranges[0].size == size) return true;
  char text[128];
  snprintf(text, sizeof(text), "range at 0x%llx, size 0x%llx %s unreadable",
           static_cast<unsigned long long>(address), static_cast<unsigned long long>(size),
           ranges.empty() ? "fully" : "partially");
  LOG(ERROR) << text;
  return false;
}

}  // namespace faultbay
