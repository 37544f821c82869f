// ProcessSnapshotWin: the ProcessSnapshot of a live client process that the caller
// holds suspended, as the capture pipeline builds it for one crash or dump request.
//
//   ScopedProcessSuspend suspend(client);
//   ProcessSnapshotWin snapshot;
//   if (!snapshot.Initialize(client, ProcessSuspensionState::kSuspended,
//                            handoff_address, debug_critical_section_address))
//     return kSnapshotFailed;
//   snapshot.SetReportID(report_id);
//
// Initialize decides what memory goes into the report: the PEB with the loader data
// and process parameters, each thread's stack and TEB, the modules' extra ranges
// (within the limits of client_memory_limits.h) and, only when a module asks for it (gather_indirect_memory), windows around
// register values and stack pointers, within that module's byte budget. The bytes
// themselves are read later, when the minidump is written.
//
// Only three failures fail the snapshot: the process cannot be read at all, the
// handoff record cannot be read, or the exception cannot be built. Everything else
// is logged and leaves out that piece.
#ifndef FAULTBAY_SNAPSHOT_WIN_PROCESS_SNAPSHOT_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_PROCESS_SNAPSHOT_WIN_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/win/windows_include.h"
#include "faultbay/client/faultbay_info.h"
#include "faultbay/client/uuid.h"
#include "faultbay/snapshot/memory_snapshot_generic.h"
#include "faultbay/snapshot/process_snapshot.h"
#include "faultbay/snapshot/win/exception_snapshot_win.h"
#include "faultbay/snapshot/win/module_snapshot_win.h"
#include "faultbay/snapshot/win/process_reader_win.h"
#include "faultbay/snapshot/win/system_snapshot_win.h"
#include "faultbay/snapshot/win/thread_snapshot_win.h"
#include "faultbay/util/win/process_structs_win.h"

namespace faultbay {

// The settings that the client's modules ask for through their info records, each
// decided by the first module (in load order) that sets it.
struct FaultbayInfoOptions {
  TriState handler_behavior = TriState::kUnset;
  TriState forward_to_system_reporter = TriState::kUnset;
  TriState gather_indirect_memory = TriState::kUnset;
  // From the module that decided gather_indirect_memory.
  uint32_t indirect_memory_cap = 0;
};

class ProcessSnapshotWin final : public ProcessSnapshot {
 public:
  ProcessSnapshotWin() = default;
  ProcessSnapshotWin(const ProcessSnapshotWin&) = delete;
  ProcessSnapshotWin& operator=(const ProcessSnapshotWin&) = delete;
  ~ProcessSnapshotWin() override = default;

  // `process` (full access) must stay open and held while the snapshot is used.
  // `exception_information_address` is the client's ExceptionHandoff, or 0 for a
  // snapshot without exception. `debug_critical_section_address` is accepted for the
  // protocol's sake and not used.
  [[nodiscard]] bool Initialize(HANDLE process, ProcessSuspensionState suspension_state,
                                uint64_t exception_information_address,
                                uint64_t debug_critical_section_address);

  void SetReportID(const UUID& report_id) { report_id_ = report_id; }
  void SetClientID(const UUID& client_id) { client_id_ = client_id; }
  void SetProcessSimpleAnnotations(const std::map<std::string, std::string>& annotations) {
    annotations_simple_map_ = annotations;
  }

  // The effective options of the client's modules.
  const FaultbayInfoOptions& GetFaultbayOptions() const { return options_; }
  ProcessReader* process_reader() { return &process_reader_; }

  // ProcessSnapshot:
  uint32_t ProcessID() const override;
  uint32_t ParentProcessID() const override;
  SnapshotTime SnapshotTimeValue() const override { return snapshot_time_; }
  SnapshotTime ProcessStartTime() const override;
  void ProcessCPUTimes(SnapshotTime* user_time, SnapshotTime* system_time) const override;
  UUID ReportID() const override { return report_id_; }
  UUID ClientID() const override { return client_id_; }
  const std::map<std::string, std::string>& ProcessSimpleAnnotations() const override {
    return annotations_simple_map_;
  }
  const SystemSnapshot* System() const override { return &system_; }
  std::vector<const ThreadSnapshot*> Threads() const override;
  std::vector<const ModuleSnapshot*> Modules() const override;
  std::vector<UnloadedModuleSnapshot> UnloadedModules() const override {
    return unloaded_modules_;
  }
  const ExceptionSnapshot* Exception() const override { return exception_.get(); }
  std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const override;
  std::vector<HandleSnapshot> Handles() const override;
  std::vector<const MemorySnapshot*> ExtraMemory() const override;
  const ProcessMemory* Memory() const override { return process_reader_.Memory(); }

 private:
  template <class Traits>
  void InitializePebData();
  template <class Traits>
  void AddLoaderList(uint64_t ldr_address, size_t list_offset, size_t link_offset);
  template <class Traits>
  void AddUnicodeString(const process_types::UNICODE_STRING<Traits>& string);
  void InitializeUnloadedModules();
  void InitializeModules();
  void GetFaultbayOptionsFromModules();
  // Adds [address, address + size) to the extra memory unless it is empty, not fully
  // readable, or already there; true when it was added.
  bool AppendRange(uint64_t address, uint64_t size);
  // A module's extra range, cut to kMaxExtraRangeSize and charged to
  // `*declared_budget` (left out, logged, when the budget cannot pay for it).
  void AddModuleExtraRange(const ModuleSnapshotWin& module, const AddressRange& range,
                           uint64_t* declared_budget);

  SnapshotTime snapshot_time_;
  ProcessReader process_reader_;
  SystemSnapshotWin system_;
  std::vector<std::unique_ptr<ThreadSnapshotWin>> threads_;
  std::vector<std::unique_ptr<ModuleSnapshotWin>> modules_;
  std::vector<UnloadedModuleSnapshot> unloaded_modules_;
  std::unique_ptr<ExceptionSnapshotWin> exception_;
  std::vector<MemoryMapRegionSnapshot> memory_map_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> extra_memory_;
  std::set<std::pair<uint64_t, uint64_t>> extra_memory_ranges_;
  std::map<std::string, std::string> annotations_simple_map_;
  UUID report_id_;
  UUID client_id_;
  FaultbayInfoOptions options_;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_WIN_PROCESS_SNAPSHOT_WIN_H_
