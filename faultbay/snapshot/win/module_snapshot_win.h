// ModuleSnapshotWin: a ModuleSnapshot of one module of a client process, read from
// its PE image in the process's memory.
//
//   ModuleSnapshotWin module;
//   if (module.Initialize(&reader, reader.Modules()[0])) {
//     const FaultbayInfoReader* info = module.faultbay_info();   // may be null
//   }
//
// Identity (CodeView record) and the info record are read by Initialize; the version
// resource on first use (and remembered, also when it is unreadable); annotations and
// extra ranges each time they are asked for; user streams once, by ReadUserStreams or
// on the first request, under the limits of client_memory_limits.h.
#ifndef FAULTBAY_SNAPSHOT_WIN_MODULE_SNAPSHOT_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_MODULE_SNAPSHOT_WIN_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/win/windows_include.h"
#include "faultbay/snapshot/faultbay_types/faultbay_info_reader.h"
#include "faultbay/snapshot/module_snapshot.h"
#include "faultbay/snapshot/user_minidump_stream.h"
#include "faultbay/snapshot/win/pe_image_reader_win.h"
#include "faultbay/snapshot/win/process_reader_win.h"
#include "faultbay/util/process/process_memory_range.h"

namespace faultbay {

class ModuleSnapshotWin final : public ModuleSnapshot {
 public:
  ModuleSnapshotWin() = default;
  ModuleSnapshotWin(const ModuleSnapshotWin&) = delete;
  ModuleSnapshotWin& operator=(const ModuleSnapshotWin&) = delete;
  ~ModuleSnapshotWin() override = default;

  // `process_reader` must outlive this object. False when the module's range is not
  // a valid range of the process.
  [[nodiscard]] bool Initialize(ProcessReader* process_reader,
                                const ProcessInfo::Module& process_reader_module);

  // The module's checked info record, or null when it has none (or it is damaged).
  const FaultbayInfoReader* faultbay_info() const {
    return faultbay_info_ ? faultbay_info_.get() : nullptr;
  }
  const PEImageReader& pe_image_reader() const { return pe_image_reader_; }

  // Reads the module's user streams once. A stream above kMaxUserStreamSize, or one
  // that no longer fits into `*declared_budget` (the dump's share of client-declared
  // bytes, reduced by every stream kept), is left out with a log line. Without this
  // call, CustomMinidumpStreams reads them with a budget of their own.
  void ReadUserStreams(uint64_t* declared_budget);

  std::string Name() const override { return name_; }
  uint64_t Address() const override { return process_reader_module_.dll_base; }
  uint64_t Size() const override { return process_reader_module_.size; }
  uint32_t Timestamp() const override { return process_reader_module_.timestamp; }
  void FileVersion(uint16_t* a, uint16_t* b, uint16_t* c, uint16_t* d) const override;
  void SourceVersion(uint16_t* a, uint16_t* b, uint16_t* c, uint16_t* d) const override;
  ModuleType GetModuleType() const override;
  void UUIDAndAge(CodeViewGUID* guid, uint32_t* age) const override;
  std::string DebugFileName() const override { return pdb_name_; }
  std::vector<uint8_t> BuildID() const override { return {}; }
  std::vector<std::string> AnnotationsVector() const override { return {}; }
  std::map<std::string, std::string> AnnotationsSimpleMap() const override;
  std::vector<AnnotationSnapshot> AnnotationObjects() const override;
  std::set<AddressRange> ExtraMemoryRanges() const override;
  std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const override;

 private:
  // The version resource, read once.
  [[nodiscard]] const VS_FIXEDFILEINFO* FixedFileInfo() const;
  void LoadUserStreams(uint64_t* declared_budget) const;

  ProcessInfo::Module process_reader_module_;
  std::string name_;
  std::string pdb_name_;
  CodeViewGUID guid_ = {};
  uint32_t age_ = 0;
  ProcessReader* process_reader_ = nullptr;
  PEImageReader pe_image_reader_;
  ProcessMemoryRange info_section_range_;
  std::unique_ptr<FaultbayInfoReader> faultbay_info_;
  mutable bool fixed_file_info_read_ = false;
  mutable std::optional<VS_FIXEDFILEINFO> fixed_file_info_;
  mutable std::vector<std::unique_ptr<UserMinidumpStream>> streams_;
  mutable bool streams_read_ = false;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_WIN_MODULE_SNAPSHOT_WIN_H_
