// PEImageReader: PE headers, sections, info record, CodeView record and version
// resource of a module in a client process.
#include "faultbay/snapshot/win/pe_image_reader_win.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "faultbay/snapshot/win/pe_image_resource_reader_win.h"

namespace faultbay {
namespace {

constexpr uint32_t kCodeViewRsdsSignature = 0x53445352;  // 'RSDS'
// Signature, GUID, age and at least the name's NUL. GNU ld writes exactly that (25
// bytes) when the PDB name is empty, so the record must not be required to be larger.
constexpr size_t kCodeViewRsdsMinimumSize = 24 + 1;

// The fixed leading part of a version resource: VS_VERSIONINFO up to and including
// its VS_FIXEDFILEINFO value.
#pragma pack(push, 2)
struct VersionInfoHead {
  WORD wLength;
  WORD wValueLength;
  WORD wType;
  WCHAR szKey[16];  // L"VS_VERSION_INFO" and its NUL
  WORD Padding1;
  VS_FIXEDFILEINFO Value;
};
#pragma pack(pop)
static_assert(sizeof(VersionInfoHead) == 92);
static_assert(offsetof(VersionInfoHead, Value) == 40);

}  // namespace

bool PEImageReader::Initialize(ProcessReader* process_reader, uint64_t address, uint64_t size,
                               const std::string& module_name) {
  return module_subrange_reader_.Initialize(process_reader, address, size, module_name);
}

template <class NtHeaders>
bool PEImageReader::ReadNtHeaders(NtHeaders* headers, uint64_t* nt_headers_address) const {
  // Every operation starts from the headers; each read of the client costs a system
  // call (a server round trip under Wine), so they are read once. The client is held
  // still while it is captured, so they cannot change in between.
  if (nt_headers_cache_.size() == sizeof(*headers)) {
    memcpy(headers, nt_headers_cache_.data(), sizeof(*headers));
    *nt_headers_address = nt_headers_address_;
    return true;
  }
  IMAGE_DOS_HEADER dos_header;
  if (!module_subrange_reader_.ReadMemory(Address(), sizeof(dos_header), &dos_header)) {
    LOG(WARNING) << "could not read dos header from " << name();
    return false;
  }
  if (dos_header.e_magic != IMAGE_DOS_SIGNATURE) {
    LOG(WARNING) << "invalid e_magic in dos header of " << name();
    return false;
  }
  // e_lfanew is signed in the header; as an offset into the image only its value as
  // an unsigned number makes sense, and the range check refuses anything beyond.
  const uint64_t address = Address() + static_cast<uint32_t>(dos_header.e_lfanew);
  if (!module_subrange_reader_.ReadMemory(address, sizeof(*headers), headers)) {
    LOG(WARNING) << "could not read nt headers from " << name();
    return false;
  }
  if (headers->Signature != IMAGE_NT_SIGNATURE) {
    LOG(WARNING) << "invalid signature in nt headers of " << name();
    return false;
  }
  *nt_headers_address = address;
  const auto* bytes = reinterpret_cast<const uint8_t*>(headers);
  nt_headers_cache_.assign(bytes, bytes + sizeof(*headers));
  nt_headers_address_ = address;
  return true;
}

bool PEImageReader::FindSection(const char* name, IMAGE_SECTION_HEADER* section) const {
  return Is64Bit() ? FindSectionInternal<IMAGE_NT_HEADERS64>(name, section)
                   : FindSectionInternal<IMAGE_NT_HEADERS32>(name, section);
}

template <class NtHeaders>
bool PEImageReader::FindSectionInternal(const char* section_name,
                                        IMAGE_SECTION_HEADER* section) const {
  const size_t name_length = strlen(section_name);
  if (name_length > sizeof(section->Name)) {
    LOG(WARNING) << "supplied section name too long " << section_name;
    return false;
  }
  NtHeaders nt_headers;
  uint64_t nt_headers_address;
  if (!ReadNtHeaders(&nt_headers, &nt_headers_address)) return false;

  char wanted[sizeof(section->Name)] = {};
  memcpy(wanted, section_name, name_length);
  const uint64_t table = nt_headers_address + offsetof(NtHeaders, OptionalHeader) +
                         nt_headers.FileHeader.SizeOfOptionalHeader;
  // Headers already read are kept (the image does not change while the client is
  // held), so that each one is read at most once however many sections are looked
  // for; a header that cannot be read is tried again, and logged, on every lookup.
  const unsigned count = nt_headers.FileHeader.NumberOfSections;
  for (unsigned i = 0; i < count; ++i) {
    if (i == sections_.size()) {
      IMAGE_SECTION_HEADER header;
      if (!module_subrange_reader_.ReadMemory(table + uint64_t{i} * sizeof(header),
                                              sizeof(header), &header)) {
        LOG(WARNING) << "could not read section " << i << " from " << name();
        return false;
      }
      sections_.push_back(header);
    }
    if (memcmp(sections_[i].Name, wanted, sizeof(wanted)) == 0) {
      *section = sections_[i];
      return true;
    }
  }
  return false;
}

template <class NtHeaders>
bool PEImageReader::ImageDataDirectoryEntryInternal(size_t index,
                                                    IMAGE_DATA_DIRECTORY* entry) const {
  NtHeaders nt_headers;
  uint64_t nt_headers_address;
  if (!ReadNtHeaders(&nt_headers, &nt_headers_address)) return false;
  // The entry must exist both by count and within the optional header's own size.
  const size_t entry_end = offsetof(decltype(nt_headers.OptionalHeader), DataDirectory) +
                           (index + 1) * sizeof(IMAGE_DATA_DIRECTORY);
  if (nt_headers.OptionalHeader.NumberOfRvaAndSizes <= index ||
      nt_headers.FileHeader.SizeOfOptionalHeader < entry_end) {
    return false;
  }
  const IMAGE_DATA_DIRECTORY& directory = nt_headers.OptionalHeader.DataDirectory[index];
  if (directory.VirtualAddress == 0 || directory.Size == 0) return false;
  *entry = directory;
  return true;
}

bool PEImageReader::ImageDataDirectoryEntry(size_t index, IMAGE_DATA_DIRECTORY* entry) const {
  return Is64Bit() ? ImageDataDirectoryEntryInternal<IMAGE_NT_HEADERS64>(index, entry)
                   : ImageDataDirectoryEntryInternal<IMAGE_NT_HEADERS32>(index, entry);
}

template <class Record>
bool PEImageReader::LocateInfoRecordInternal(Record* record) const {
  IMAGE_SECTION_HEADER section;
  if (!FindSection(kFaultbayInfoSectionName, &section)) return false;
  const uint32_t section_size = section.Misc.VirtualSize;
  if (section_size < 8) {
    LOG(WARNING) << "small faultbay info section size " << section_size << ", " << name();
    return false;
  }
  memset(record, 0, sizeof(*record));
  const size_t read_size = std::min<size_t>(section_size, sizeof(*record));
  if (!module_subrange_reader_.ReadMemory(Address() + section.VirtualAddress, read_size,
                                          record)) {
    LOG(WARNING) << "could not read faultbay info from " << name();
    return false;
  }
  // An older, shorter record: what it does not have is zero, not whatever follows.
  if (record->size < sizeof(*record)) {
    memset(reinterpret_cast<uint8_t*>(record) + record->size, 0,
           sizeof(*record) - record->size);
  }
  if (record->signature != kFaultbayInfoSignature || record->version != kFaultbayInfoVersion) {
    char text[160];
    snprintf(text, sizeof(text), "unexpected faultbay info signature 0x%x, version %u in %s",
             record->signature, record->version, name().c_str());
    LOG(WARNING) << text;
    return false;
  }
  if (section_size < record->size) {
    LOG(WARNING) << "faultbay info struct size " << record->size
                 << " large for section size " << section_size << " in " << name();
    return false;
  }
  if (record->size > sizeof(*record)) {
    LOG(INFO) << "large faultbay info size " << record->size << ", " << name();
  }
  return true;
}

bool PEImageReader::LocateInfoRecord(FaultbayInfoLayout64* record) const {
  return LocateInfoRecordInternal(record);
}

bool PEImageReader::LocateInfoRecord(FaultbayInfoLayout32* record) const {
  return LocateInfoRecordInternal(record);
}

bool PEImageReader::LocateInfoRecordOfBitness(FaultbayInfoLayout64* record) const {
  if (Is64Bit()) return LocateInfoRecord(record);
  FaultbayInfoLayout32 narrow;
  if (!LocateInfoRecord(&narrow)) return false;
  memcpy(record, &narrow, offsetof(FaultbayInfoLayout32, extra_ranges));
  record->extra_ranges = narrow.extra_ranges;
  record->simple_dictionary = narrow.simple_dictionary;
  record->user_streams = narrow.user_streams;
  record->annotations = narrow.annotations;
  return true;
}

bool PEImageReader::ReadDebugRecord(CodeViewGUID* guid, uint32_t* age,
                                    std::string* pdb_name) const {
  IMAGE_DATA_DIRECTORY directory;
  if (!ImageDataDirectoryEntry(IMAGE_DIRECTORY_ENTRY_DEBUG, &directory)) return false;
  if (directory.Size % sizeof(IMAGE_DEBUG_DIRECTORY) != 0) return false;
  const uint64_t directory_address = Address() + directory.VirtualAddress;
  for (uint32_t offset = 0; offset < directory.Size; offset += sizeof(IMAGE_DEBUG_DIRECTORY)) {
    IMAGE_DEBUG_DIRECTORY entry;
    if (!module_subrange_reader_.ReadMemory(directory_address + offset, sizeof(entry),
                                            &entry)) {
      LOG(WARNING) << "could not read data directory from " << name();
      return false;
    }
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0) continue;
    if (entry.SizeOfData < kCodeViewRsdsMinimumSize) {
      LOG(WARNING) << "CodeView debug entry of unexpected size in " << name();
      continue;
    }
    // SizeOfData comes from the image; the range check below bounds it by the
    // module, so the allocation is at most the module's size.
    if (entry.SizeOfData > Size()) {
      LOG(WARNING) << "could not read debug directory from " << name();
      return false;
    }
    std::vector<uint8_t> data(entry.SizeOfData);
    if (!module_subrange_reader_.ReadMemory(Address() + entry.AddressOfRawData, data.size(),
                                            data.data())) {
      LOG(WARNING) << "could not read debug directory from " << name();
      return false;
    }
    uint32_t signature;
    memcpy(&signature, data.data(), sizeof(signature));
    if (signature != kCodeViewRsdsSignature) {
      LOG(WARNING) << "encountered non-7.0 CodeView debug record in " << name();
      continue;
    }
    memcpy(guid->data(), data.data() + 4, guid->size());
    memcpy(age, data.data() + 20, sizeof(*age));
    const char* text = reinterpret_cast<const char*>(data.data() + 24);
    const size_t available = data.size() - 24;
    pdb_name->assign(text, strnlen(text, available));
    return true;
  }
  return false;
}

bool PEImageReader::VSFixedFileInfo(VS_FIXEDFILEINFO* info) const {
  IMAGE_DATA_DIRECTORY directory;
  if (!ImageDataDirectoryEntry(IMAGE_DIRECTORY_ENTRY_RESOURCE, &directory)) return false;
  PEImageResourceReader resources;
  if (!resources.Initialize(module_subrange_reader_, directory)) return false;

  uint64_t address;
  uint32_t size;
  uint32_t code_page;
  if (!resources.LookupResource(16 /* RT_VERSION */, 1 /* VS_VERSION_INFO */, 0, &address,
                                &size, &code_page)) {
    return false;
  }
  if (size < sizeof(VersionInfoHead)) {
    LOG(WARNING) << "version info size " << size << " too small for structure of size "
                 << sizeof(VersionInfoHead) << " in " << name();
    return false;
  }
  VersionInfoHead head;
  if (!module_subrange_reader_.ReadMemory(address, sizeof(head), &head)) return false;
  static const wchar_t kKey[] = L"VS_VERSION_INFO";
  static_assert(sizeof(kKey) == sizeof(head.szKey));
  if (head.wLength < sizeof(head) || head.wValueLength != sizeof(head.Value) ||
      head.wType != 0 || memcmp(head.szKey, kKey, sizeof(kKey)) != 0) {
    LOG(WARNING) << "unexpected VS_VERSIONINFO in " << name();
    return false;
  }
  if (head.Value.dwSignature != VS_FFI_SIGNATURE ||
      head.Value.dwStrucVersion != VS_FFI_STRUCVERSION) {
    LOG(WARNING) << "unexpected VS_FIXEDFILEINFO in " << name();
    return false;
  }
  *info = head.Value;
  info->dwFileFlags &= info->dwFileFlagsMask;
  return true;
}

}  // namespace faultbay
