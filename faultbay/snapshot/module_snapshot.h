// ModuleSnapshot: one module (executable or DLL) loaded in a snapshotted process:
// where it lies, its identity for symbol lookup (CodeView GUID, age and PDB name),
// its version resource, and what its info record contributes to the report
// (annotations, annotation objects, extra memory ranges, extra minidump streams).
#ifndef FAULTBAY_SNAPSHOT_MODULE_SNAPSHOT_H_
#define FAULTBAY_SNAPSHOT_MODULE_SNAPSHOT_H_

#include <stdint.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "faultbay/snapshot/annotation_snapshot.h"

namespace faultbay {

class UserMinidumpStream;

// A range of the snapshotted process's address space, ordered by base then size.
struct AddressRange {
  uint64_t base = 0;
  uint64_t size = 0;

  auto operator<=>(const AddressRange& other) const = default;
};

// The 16 GUID bytes exactly as they stand in a CodeView RSDS record (Data1, Data2 and
// Data3 little-endian, then Data4).
using CodeViewGUID = std::array<uint8_t, 16>;

class ModuleSnapshot {
 public:
  enum ModuleType {
    kModuleTypeUnknown = 0,
    kModuleTypeExecutable,
    kModuleTypeSharedLibrary,
    kModuleTypeLoadableModule,
    kModuleTypeDynamicLoader,
  };

  virtual ~ModuleSnapshot() = default;

  // The full path of the module, UTF-8.
  virtual std::string Name() const = 0;
  virtual uint64_t Address() const = 0;
  virtual uint64_t Size() const = 0;
  // TimeDateStamp of the image.
  virtual uint32_t Timestamp() const = 0;
  // The four 16-bit parts of the version resource's file and product versions, high
  // word first; all 0 when the module has no readable version resource.
  virtual void FileVersion(uint16_t* a, uint16_t* b, uint16_t* c, uint16_t* d) const = 0;
  virtual void SourceVersion(uint16_t* a, uint16_t* b, uint16_t* c, uint16_t* d) const = 0;
  virtual ModuleType GetModuleType() const = 0;
  // The CodeView identity; zero GUID and age 0 when the module has no RSDS record.
  virtual void UUIDAndAge(CodeViewGUID* guid, uint32_t* age) const = 0;
  // The PDB path from the RSDS record, or the module's path without one.
  virtual std::string DebugFileName() const = 0;
  // A build-id note; always empty for PE modules, which identify themselves by the
  // CodeView record instead.
  virtual std::vector<uint8_t> BuildID() const = 0;

  // Plain string annotations as a list; PE modules have none.
  virtual std::vector<std::string> AnnotationsVector() const = 0;
  // The module's simple annotations (key -> value, UTF-8).
  virtual std::map<std::string, std::string> AnnotationsSimpleMap() const = 0;
  // The module's typed annotation objects in list order.
  virtual std::vector<AnnotationSnapshot> AnnotationObjects() const = 0;
  // Extra memory ranges the module asked to be captured.
  virtual std::set<AddressRange> ExtraMemoryRanges() const = 0;
  // Extra minidump streams the module asked for, in list order. Owned by the
  // snapshot.
  virtual std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_MODULE_SNAPSHOT_H_
