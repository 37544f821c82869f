// ModuleSnapshotWin: identity, version, info record and annotations of a module.
#include "faultbay/snapshot/win/module_snapshot_win.h"

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "faultbay/snapshot/client_memory_limits.h"
#include "faultbay/snapshot/memory_snapshot_generic.h"
#include "faultbay/snapshot/win/pe_image_annotations_reader_win.h"

namespace faultbay {

// Answers queries about one module of another process by combining its PE image with the tables
// its info record points at. Initialize has to succeed first: it sets up the image reader that
// later calls share and fills in identity and info record, where a missing piece is no failure.
// Version queries go through one cached resource read, while annotation and range queries build a
// short-lived PEImageAnnotationsReader per call. User streams are loaded once, and whichever
// caller comes first decides the budget.
bool ModuleSnapshotWin::Initialize(ProcessReader* process_reader,
                                   const ProcessInfo::Module& process_reader_module) {
  process_reader_ = process_reader;
  process_reader_module_ = process_reader_module;
  name_ = WideToUTF8(process_reader_module.name);
  if (!pe_image_reader_.Initialize(process_reader, process_reader_module.dll_base,
                                   process_reader_module.size, name_)) {
    return false;
  }

  // A module without a usable CodeView record is still accepted. All three fields are reset
  // together, so a failed read cannot leave a mixed identity behind.
  if (!pe_image_reader_.ReadDebugRecord(&guid_, &age_, &pdb_name_)) {
    guid_ = {};
    age_ = 0;
    pdb_name_ = name_;
  }

  // The info record is read in the module's bitness, confined to its section.
  IMAGE_SECTION_HEADER section;
  if (pe_image_reader_.FindSection(kFaultbayInfoSectionName, &section)) {
    const uint64_t address = process_reader_module.dll_base + section.VirtualAddress;
    // The section header comes from the image: the section must lie within the
    // module before anything is read from it.
    if (info_section_range_.Initialize(process_reader->Memory(), process_reader->Is64Bit()) &&
        info_section_range_.NarrowRange(process_reader_module.dll_base,
                                        process_reader_module.size) &&
        info_section_range_.NarrowRange(address, section.Misc.VirtualSize)) {
      auto info = std::make_unique<FaultbayInfoReader>();
      // The reader is stored only after its own Initialize succeeds, so a non-null faultbay_info_
      // means an accepted record. A refused one does not fail the module.
      if (info->Initialize(&info_section_range_, address)) faultbay_info_ = std::move(info);
    }
  }
  return true;
}

const VS_FIXEDFILEINFO* ModuleSnapshotWin::FixedFileInfo() const {
  // The flag is separate from the optional so that a failed read counts as done too; testing the
  // optional alone would search the resources again on every version or type query.
  if (!fixed_file_info_read_) {
    fixed_file_info_read_ = true;
    VS_FIXEDFILEINFO info;
    if (pe_image_reader_.VSFixedFileInfo(&info)) fixed_file_info_ = info;
  }
  return fixed_file_info_ ? &*fixed_file_info_ : nullptr;
}

void ModuleSnapshotWin::FileVersion(uint16_t* a, uint16_t* b, uint16_t* c,
                                    uint16_t* d) const {
  // Each 32-bit half holds two parts, high word first: 0x00010002 and 0x00030004 give 1, 2, 3, 4.
  // Without a version resource all four are 0.
  const VS_FIXEDFILEINFO* info = FixedFileInfo();
  *a = info ? HIWORD(info->dwFileVersionMS) : 0;
  *b = info ? LOWORD(info->dwFileVersionMS) : 0;
  *c = info ? HIWORD(info->dwFileVersionLS) : 0;
  *d = info ? LOWORD(info->dwFileVersionLS) : 0;
}

void ModuleSnapshotWin::SourceVersion(uint16_t* a, uint16_t* b, uint16_t* c,
                                      uint16_t* d) const {
  const VS_FIXEDFILEINFO* info = FixedFileInfo();
  *a = info ? HIWORD(info->dwProductVersionMS) : 0;
  *b = info ? LOWORD(info->dwProductVersionMS) : 0;
  *c = info ? HIWORD(info->dwProductVersionLS) : 0;
  *d = info ? LOWORD(info->dwProductVersionLS) : 0;
}

ModuleSnapshot::ModuleType ModuleSnapshotWin::GetModuleType() const {
  const VS_FIXEDFILEINFO* info = FixedFileInfo();
  if (!info) return kModuleTypeUnknown;
  switch (info->dwFileType) {
    case VFT_APP:
      return kModuleTypeExecutable;
    case VFT_DLL:
      return kModuleTypeSharedLibrary;
    case VFT_DRV:
    case VFT_VXD:
      return kModuleTypeLoadableModule;
    default:
      return kModuleTypeUnknown;
  }
}

void ModuleSnapshotWin::UUIDAndAge(CodeViewGUID* guid, uint32_t* age) const {
  *guid = guid_;
  *age = age_;
}

std::map<std::string, std::string> ModuleSnapshotWin::AnnotationsSimpleMap() const {
  PEImageAnnotationsReader reader(process_reader_, &pe_image_reader_, name_);
  return reader.SimpleAnnotations();
}

std::vector<AnnotationSnapshot> ModuleSnapshotWin::AnnotationObjects() const {
  PEImageAnnotationsReader reader(process_reader_, &pe_image_reader_, name_);
  return reader.ListAnnotations();
}

std::set<AddressRange> ModuleSnapshotWin::ExtraMemoryRanges() const {
  PEImageAnnotationsReader reader(process_reader_, &pe_image_reader_, name_);
  return reader.ExtraMemoryRanges();
}

void ModuleSnapshotWin::ReadUserStreams(uint64_t* declared_budget) {
  LoadUserStreams(declared_budget);
}

void ModuleSnapshotWin::LoadUserStreams(uint64_t* declared_budget) const {
  if (streams_read_) return;
  streams_read_ = true;
  PEImageAnnotationsReader reader(process_reader_, &pe_image_reader_, name_);
  for (const PEImageAnnotationsReader::UserStream& stream : reader.UserStreams()) {
    if (stream.size > kMaxUserStreamSize) {
      LOG(WARNING) << "user stream of type 0x" << std::hex << stream.stream_type << " at 0x"
                   << stream.base << std::dec << " of " << stream.size << " bytes in " << name_
                   << " left out: larger than the limit of " << kMaxUserStreamSize << " bytes";
      continue;
    }
    // A stream that is left out costs nothing, so a smaller one after it can still fit: with 100
    // bytes left, sizes 60, 50 and 40 keep the first and third. The check also keeps the
    // subtraction below from wrapping.
    if (stream.size > *declared_budget) {
      LOG(WARNING) << "user stream of type 0x" << std::hex << stream.stream_type << std::dec
                   << " of " << stream.size << " bytes in " << name_
                   << " left out: the dump's budget of " << kMaxClientDeclaredBytes
                   << " bytes of client-declared memory is spent";
      continue;
    }
    *declared_budget -= stream.size;
    auto memory = std::make_unique<MemorySnapshotGeneric>();
    memory->Initialize(process_reader_->Memory(), stream.base,
                       static_cast<size_t>(stream.size));
    streams_.push_back(
        std::make_unique<UserMinidumpStream>(stream.stream_type, std::move(memory)));
  }
}

std::vector<const UserMinidumpStream*> ModuleSnapshotWin::CustomMinidumpStreams() const {
  // Loading here settles the matter: a later ReadUserStreams finds the flag set and leaves its
  // budget untouched. A caller that shares one budget among modules must therefore call
  // ReadUserStreams first.
  if (!streams_read_) {
    uint64_t budget = kMaxClientDeclaredBytes;
    LoadUserStreams(&budget);
  }
  std::vector<const UserMinidumpStream*> result;
  // Ownership stays with streams_, so the returned pointers are valid only while this object
  // exists.
  for (const auto& stream : streams_) result.push_back(stream.get());
  return result;
}

}  // namespace faultbay
