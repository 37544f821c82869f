// PEImageResourceReader: looks resources up in the resource directory of a module
// image in a client process, by numeric type, name and language.
//
//   PEImageResourceReader resources;
//   if (!resources.Initialize(module_reader, resource_directory)) return false;
//   uint64_t address; uint32_t size, code_page;
//   if (resources.LookupResource(16, 1, 0, &address, &size, &code_page)) ...
//
// All directory reads are confined to the resource directory's range within the
// module.
#ifndef FAULTBAY_SNAPSHOT_WIN_PE_IMAGE_RESOURCE_READER_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_PE_IMAGE_RESOURCE_READER_WIN_H_

#include <stdint.h>

#include <vector>

#include "base/win/windows_include.h"
#include "faultbay/snapshot/win/process_subrange_reader_win.h"

namespace faultbay {

class PEImageResourceReader {
 public:
  PEImageResourceReader() = default;
  PEImageResourceReader(const PEImageResourceReader&) = delete;
  PEImageResourceReader& operator=(const PEImageResourceReader&) = delete;

  // A reader over the module's resource directory (data directory entry 2), named
  // after the module with " resources". `module_reader` must outlive this object.
  [[nodiscard]] bool Initialize(const ProcessSubrangeReader& module_reader,
                                const IMAGE_DATA_DIRECTORY& resources_directory);

  // The resource with numeric `type` and `name`, in `language` or the best match for
  // it (see the language preferences below). Gives its address in the process, its
  // size and its code page.
  //
  // Languages: a language with non-zero primary bits is tried first; 0x800 stands for
  // the system default; otherwise the thread, user and (unless 0x400) system
  // defaults. Then neutral (0) and U.S. English (1033). Without a match the first
  // entry is taken.
  [[nodiscard]] bool LookupResource(uint16_t type, uint16_t name, uint16_t language,
                                    uint64_t* address, uint32_t* size,
                                    uint32_t* code_page) const;

 private:
  // The offset of entry `id` of the directory at `directory_offset`, which must be a
  // subdirectory when `want_subdirectory`. 0 when there is none.
  uint32_t GetEntryFromResourceDirectoryByID(uint32_t directory_offset, uint16_t id,
                                             bool want_subdirectory) const;
  // The entry of the language directory at `directory_offset` that best matches
  // `language`; 0 when there is none.
  uint32_t GetEntryFromResourceDirectoryByLanguage(uint32_t directory_offset,
                                                   uint16_t language) const;
  // Reads the directory and its entries (named ones first, then those with ids).
  [[nodiscard]] bool ReadResourceDirectory(
      uint32_t directory_offset, IMAGE_RESOURCE_DIRECTORY* directory,
      std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY>* named_entries,
      std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY>* id_entries) const;

  ProcessSubrangeReader resources_subrange_reader_;
  uint64_t module_base_ = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_WIN_PE_IMAGE_RESOURCE_READER_WIN_H_
