// PEImageReader: reads a module's PE image out of a client process's memory: its
// sections, the FaultbayInfo record in its "FBAYinfo" section, its CodeView debug
// record and its version resource.
//
//   PEImageReader image;
//   if (!image.Initialize(reader, module.dll_base, module.size, name)) return false;
//   CodeViewGUID guid; uint32_t age; std::string pdb;
//   if (image.ReadDebugRecord(&guid, &age, &pdb)) ...
//
// Every read goes through a ProcessSubrangeReader over [base, base + size), so a
// damaged or hostile image yields failed reads and log lines, never a read outside
// the module. The header form (32- or 64-bit) follows the process's bitness.
#ifndef FAULTBAY_SNAPSHOT_WIN_PE_IMAGE_READER_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_PE_IMAGE_READER_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/win/windows_include.h"
#include "faultbay/client/faultbay_info.h"
#include "faultbay/snapshot/module_snapshot.h"
#include "faultbay/snapshot/win/process_subrange_reader_win.h"

namespace faultbay {

class ProcessReader;

class PEImageReader {
 public:
  PEImageReader() = default;
  PEImageReader(const PEImageReader&) = delete;
  PEImageReader& operator=(const PEImageReader&) = delete;

  // `process_reader` must outlive this object.
  [[nodiscard]] bool Initialize(ProcessReader* process_reader, uint64_t address, uint64_t size,
                                const std::string& module_name);

  uint64_t Address() const { return module_subrange_reader_.Base(); }
  uint64_t Size() const { return module_subrange_reader_.Size(); }
  const std::string& name() const { return module_subrange_reader_.name(); }
  const ProcessSubrangeReader& module_subrange_reader() const {
    return module_subrange_reader_;
  }
  bool Is64Bit() const { return module_subrange_reader_.range().Is64Bit(); }

  // The header of the section called `name` (at most 8 characters). False when the
  // image has no such section (silently) or cannot be read (logged).
  [[nodiscard]] bool FindSection(const char* name, IMAGE_SECTION_HEADER* section) const;

  // The module's info record, in the form of the given bitness. A record shorter
  // than the layout has the missing fields zeroed. False without a "FBAYinfo"
  // section (silently) or for a damaged record (logged).
  [[nodiscard]] bool LocateInfoRecord(FaultbayInfoLayout64* record) const;
  [[nodiscard]] bool LocateInfoRecord(FaultbayInfoLayout32* record) const;
  // The record of the process's bitness, widened to the 64-bit form.
  [[nodiscard]] bool LocateInfoRecordOfBitness(FaultbayInfoLayout64* record) const;

  // The CodeView 7.0 ("RSDS") identity: GUID, age and PDB path.
  [[nodiscard]] bool ReadDebugRecord(CodeViewGUID* guid, uint32_t* age,
                                     std::string* pdb_name) const;

  // The fixed part of the version resource (type RT_VERSION, name 1), with
  // dwFileFlags masked by dwFileFlagsMask.
  [[nodiscard]] bool VSFixedFileInfo(VS_FIXEDFILEINFO* info) const;

 private:
  template <class NtHeaders>
  [[nodiscard]] bool ReadNtHeaders(NtHeaders* headers, uint64_t* nt_headers_address) const;
  template <class NtHeaders>
  [[nodiscard]] bool FindSectionInternal(const char* name, IMAGE_SECTION_HEADER* section) const;
  template <class NtHeaders>
  [[nodiscard]] bool ImageDataDirectoryEntryInternal(size_t index,
                                                     IMAGE_DATA_DIRECTORY* entry) const;
  [[nodiscard]] bool ImageDataDirectoryEntry(size_t index, IMAGE_DATA_DIRECTORY* entry) const;
  template <class Record>
  [[nodiscard]] bool LocateInfoRecordInternal(Record* record) const;

  ProcessSubrangeReader module_subrange_reader_;
  // The NT headers and the section table, read once (see ReadNtHeaders).
  mutable std::vector<uint8_t> nt_headers_cache_;
  mutable uint64_t nt_headers_address_ = 0;
  // The leading section headers that have been read so far.
  mutable std::vector<IMAGE_SECTION_HEADER> sections_;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_WIN_PE_IMAGE_READER_WIN_H_
