// One module of a dump, with its annotations.
#include "faultbay/snapshot/minidump/module_snapshot_minidump.h"

#include "base/logging.h"
#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/snapshot/minidump/minidump_simple_string_dictionary_reader.h"
#include "faultbay/snapshot/minidump/minidump_string_list_reader.h"
#include "faultbay/snapshot/minidump/minidump_string_reader.h"

namespace faultbay {

// An unreadable entry or a bad info record fails the module, and with it the whole dump in
// MinidumpProcessReader::ReadModules. A bad name is tolerated. A null `info_location` means that
// no annotations are linked to this module, which is a success.
bool MinidumpModuleReader::Initialize(MinidumpFileSource* source, uint64_t entry_rva,
                                      const MinidumpLocationDescriptor* info_location) {
  if (!source->ReadAt(entry_rva, &module_, sizeof(module_))) {
    LOG(ERROR) << "module entry at " << entry_rva << " is outside the file";
    return false;
  }
  if (module_.ModuleNameRva != 0 &&
      !ReadMinidumpUtf16String(source, module_.ModuleNameRva, &name_)) {
    LOG(WARNING) << "module name not readable";
    name_.clear();
  }
  return info_location == nullptr || ReadFaultbayInfo(source, *info_location);
}

// The three annotation readers run in sequence and stop at the first failure. Members filled
// before that keep their contents, so the object is meaningful only when Initialize returned true.
bool MinidumpModuleReader::ReadFaultbayInfo(MinidumpFileSource* source,
                                            const MinidumpLocationDescriptor& location) {
  MinidumpModuleFaultbayInfo info;
  // A record larger than the struct is accepted and its extra bytes are ignored; a smaller one
  // fails before anything is read.
  if (location.DataSize < sizeof(info) || !source->ReadAt(location.Rva, &info, sizeof(info))) {
    LOG(ERROR) << "minidump_module_faultbay_info size mismatch";
    return false;
  }
  if (info.version != kMinidumpModuleFaultbayInfoVersion) {
    LOG(ERROR) << "minidump_module_faultbay_info version mismatch";
    return false;
  }
  return ReadMinidumpStringList(source, info.list_annotations, &list_annotations_) &&
         ReadMinidumpSimpleStringDictionary(source, info.simple_dictionary,
                                            &simple_annotations_) &&
         ReadMinidumpAnnotationList(source, info.annotation_objects, &annotation_objects_);
}

}  // namespace faultbay
