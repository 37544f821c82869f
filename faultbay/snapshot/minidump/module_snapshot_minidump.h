// MinidumpModuleReader: one module of a dump's module list, with the annotations that
// the program's info stream links to it.
#ifndef FAULTBAY_SNAPSHOT_MINIDUMP_MODULE_SNAPSHOT_MINIDUMP_H_
#define FAULTBAY_SNAPSHOT_MINIDUMP_MODULE_SNAPSHOT_MINIDUMP_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/snapshot/minidump/minidump_annotation_reader.h"
#include "faultbay/snapshot/minidump/minidump_file_source.h"

namespace faultbay {

class MinidumpModuleReader {
 public:
  MinidumpModuleReader() = default;

  // Reads the 108-byte module entry at `entry_rva` and, when `info_location` is
  // given, the module's MinidumpModuleFaultbayInfo record there (size at least 28,
  // version 1) with its list annotations, simple annotations and annotation objects.
  // The module's name is read when it can be; a missing name is left empty.
  [[nodiscard]] bool Initialize(MinidumpFileSource* source, uint64_t entry_rva,
                                const MinidumpLocationDescriptor* info_location);

  uint64_t base_address() const { return module_.BaseOfImage; }
  uint32_t size() const { return module_.SizeOfImage; }
  const std::string& name() const { return name_; }
  // The module's entry as the dump holds it (time stamp, version record, ...).
  const MinidumpModule& raw() const { return module_; }
  const std::vector<std::string>& list_annotations() const { return list_annotations_; }
  const std::map<std::string, std::string>& simple_annotations() const {
    return simple_annotations_;
  }
  const std::vector<MinidumpAnnotationObject>& annotation_objects() const {
    return annotation_objects_;
  }

 private:
  [[nodiscard]] bool ReadFaultbayInfo(MinidumpFileSource* source,
                                      const MinidumpLocationDescriptor& location);

  MinidumpModule module_ = {};
  std::string name_;
  std::vector<std::string> list_annotations_;
  std::map<std::string, std::string> simple_annotations_;
  std::vector<MinidumpAnnotationObject> annotation_objects_;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_MINIDUMP_MODULE_SNAPSHOT_MINIDUMP_H_
