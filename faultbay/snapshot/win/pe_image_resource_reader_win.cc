// PEImageResourceReader: walks the three-level resource directory (type, name,
// language) of a module image in a client process.
#include "faultbay/snapshot/win/pe_image_resource_reader_win.h"

#include "base/logging.h"

namespace faultbay {
namespace {

// The high bit of an entry's OffsetToData marks a subdirectory, that of its Name a
// string name rather than a numeric id.
constexpr uint32_t kDirectoryBit = 0x80000000;
// The same bit as kDirectoryBit, but tested in another field. A Name of 0x00000010 is the id 16,
// while 0x80000010 refers to a string at offset 0x10.
constexpr uint32_t kNameIsStringBit = 0x80000000;

}  // namespace

// Two kinds of offset are in play. Directory entries count from the start of the resource
// directory, which the subrange covers, while a data entry holds an RVA from the module's base.
// That is why module_base_ is kept beside the subrange. LookupResource needs a true return from
// here first.
bool PEImageResourceReader::Initialize(const ProcessSubrangeReader& module_reader,
                                       const IMAGE_DATA_DIRECTORY& resources_directory) {
  module_base_ = module_reader.Base();
  return resources_subrange_reader_.OpenSubrange(
      module_reader, module_base_ + resources_directory.VirtualAddress,
      resources_directory.Size, "resources");
}

// Goes down one directory level per step and writes the outputs only on success. With the module
// at 0x10000000, a data entry with OffsetToData 0x5060 gives the address 0x10005060. Nothing is
// read at that address here, so true means only that the entry was found.
bool PEImageResourceReader::LookupResource(uint16_t type, uint16_t name, uint16_t language,
                                           uint64_t* address, uint32_t* size,
                                           uint32_t* code_page) const {
  // The root directory is at offset 0. No subdirectory can share that place, which leaves 0 free
  // to mean "not found" in both helpers.
  const uint32_t name_directory = GetEntryFromResourceDirectoryByID(0, type, true);
  if (!name_directory) return false;
  const uint32_t language_directory =
      GetEntryFromResourceDirectoryByID(name_directory, name, true);
  if (!language_directory) return false;
  const uint32_t data_offset =
      GetEntryFromResourceDirectoryByLanguage(language_directory, language);
  if (!data_offset) return false;

  IMAGE_RESOURCE_DATA_ENTRY data;
  if (!resources_subrange_reader_.ReadMemory(resources_subrange_reader_.Base() + data_offset,
                                             sizeof(data), &data)) {
    LOG(WARNING) << "could not read resource data entry from "
                 << resources_subrange_reader_.name();
    return false;
  }
  *address = module_base_ + data.OffsetToData;
  *size = data.Size;
  *code_page = data.CodePage;
  return true;
}

// Searches only the numeric entries, and the first one with the id decides. A missing id gives 0
// silently; an entry of the wrong kind is logged.
uint32_t PEImageResourceReader::GetEntryFromResourceDirectoryByID(uint32_t directory_offset,
                                                                  uint16_t id,
                                                                  bool want_subdirectory) const {
  IMAGE_RESOURCE_DIRECTORY directory;
  std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY> named;
  std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY> ids;
  if (!ReadResourceDirectory(directory_offset, &directory, &named, &ids)) return 0;
  for (const IMAGE_RESOURCE_DIRECTORY_ENTRY& entry : ids) {
    // The directory's counts decide which entries land in `ids`, so an entry flagged as a string
    // name can still turn up here. Its low 16 bits are then no id and must not be compared.
    if ((entry.Name & kNameIsStringBit) || (entry.Name & 0xFFFF) != id) continue;
    const bool is_directory = (entry.OffsetToData & kDirectoryBit) != 0;
    if (is_directory != want_subdirectory) {
      LOG(WARNING) << "expected " << (want_subdirectory ? "" : "non-")
                   << "directory for entry id " << id << " in "
                   << resources_subrange_reader_.name();
      return 0;
    }
    // Without the flag bit this is a plain offset: 0x80000030 becomes 0x30.
    return entry.OffsetToData & ~kDirectoryBit;
  }
  return 0;
}

uint32_t PEImageResourceReader::GetEntryFromResourceDirectoryByLanguage(
    uint32_t directory_offset, uint16_t language) const {
  IMAGE_RESOURCE_DIRECTORY directory;
  std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY> named;
  std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY> ids;
  if (!ReadResourceDirectory(directory_offset, &directory, &named, &ids)) return 0;
  // Guarantees the fallback at the end an entry to take; ids[0] of an empty vector would be
  // undefined.
  if (named.empty() && ids.empty()) return 0;

  std::vector<uint16_t> preferences;
  // The low ten bits are the primary language: 0x0409 has 9 there, while 0x400 and 0x800 have 0
  // and so count as requests for a default.
  if (language & 0x3FF) {
    preferences.push_back(language);
  } else if (language == 0x800) {
    preferences.push_back(LANGIDFROMLCID(GetSystemDefaultLCID()));
  } else {
    // These defaults belong to the thread and system running this code, not to the client process
    // being read.
    preferences.push_back(LANGIDFROMLCID(GetThreadLocale()));
    preferences.push_back(LANGIDFROMLCID(GetUserDefaultLCID()));
    if (language != 0x400) preferences.push_back(LANGIDFROMLCID(GetSystemDefaultLCID()));
  }
  preferences.push_back(0);
  preferences.push_back(1033);

  // Preferences form the outer loop, so their order beats the directory's. If 0x0407 is asked for
  // and the directory lists 1033 and then 0, the neutral entry is taken. A preference listed twice
  // does no harm.
  for (uint16_t preference : preferences) {
    for (const IMAGE_RESOURCE_DIRECTORY_ENTRY& entry : ids) {
      if ((entry.Name & kNameIsStringBit) || (entry.Name & 0xFFFF) != preference) continue;
      if (entry.OffsetToData & kDirectoryBit) {
        LOG(WARNING) << "expected non-directory for entry language " << preference << " in "
                     << resources_subrange_reader_.name();
        return 0;
      }
      // No mask is needed, as the directory bit was just found clear.
      return entry.OffsetToData;
    }
  }

  const IMAGE_RESOURCE_DIRECTORY_ENTRY& first = named.empty() ? ids[0] : named[0];
  if (first.OffsetToData & kDirectoryBit) {
    LOG(WARNING) << "expected non-directory for entry in "
                 << resources_subrange_reader_.name();
    return 0;
  }
  return first.OffsetToData;
}

bool PEImageResourceReader::ReadResourceDirectory(
    uint32_t directory_offset, IMAGE_RESOURCE_DIRECTORY* directory,
    std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY>* named_entries,
    std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY>* id_entries) const {
  // The sum is formed in 64 bits, so a large offset from a damaged entry does not wrap around; the
  // subrange reader refuses it instead.
  const uint64_t address = resources_subrange_reader_.Base() + directory_offset;
  if (!resources_subrange_reader_.ReadMemory(address, sizeof(*directory), directory)) {
    LOG(WARNING) << "could not read resource directory from "
                 << resources_subrange_reader_.name();
    return false;
  }
  // At most 2 x 65535 entries of 8 bytes: bounded, and the range check confines
  // them to the resource directory.
  const size_t count =
      size_t{directory->NumberOfNamedEntries} + size_t{directory->NumberOfIdEntries};
  std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY> entries(count);
  // An empty directory is a success with two empty lists, and there is nothing to read for it.
  if (count &&
      !resources_subrange_reader_.ReadMemory(address + sizeof(*directory),
                                             count * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY),
                                             entries.data())) {
    LOG(WARNING) << "could not read resource directory ID entries from "
                 << resources_subrange_reader_.name();
    return false;
  }
  // The entries are stored as one array with the named ones first. With 1 named and 2 numeric
  // entries, element 0 goes to the first list and elements 1 and 2 to the second.
  named_entries->assign(entries.begin(), entries.begin() + directory->NumberOfNamedEntries);
  id_entries->assign(entries.begin() + directory->NumberOfNamedEntries, entries.end());
  return true;
}

}  // namespace faultbay
