// ProcessSnapshot: the frozen picture of one process that a minidump is written from:
// the system it ran on, its threads, modules, unloaded modules, the exception (if
// any), its memory map and handles, the memory to include, and the report's identity
// and process-level annotations.
//
// The interface is implemented by ProcessSnapshotWin (faultbay/snapshot/win), which
// reads a live, suspended process, and can be implemented by tests with fixed data.
// All pointers returned are owned by the snapshot and live as long as it does.
//
//   ProcessSnapshotWin snapshot;
//   if (!snapshot.Initialize(process, ProcessSuspensionState::kSuspended, handoff, 0))
//     return kSnapshotFailed;
//   for (const ThreadSnapshot* thread : snapshot.Threads()) ...
#ifndef FAULTBAY_SNAPSHOT_PROCESS_SNAPSHOT_H_
#define FAULTBAY_SNAPSHOT_PROCESS_SNAPSHOT_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "faultbay/client/uuid.h"
#include "faultbay/snapshot/handle_snapshot.h"
#include "faultbay/snapshot/memory_map_region_snapshot.h"
#include "faultbay/snapshot/unloaded_module_snapshot.h"

namespace faultbay {

class ExceptionSnapshot;
class MemorySnapshot;
class ModuleSnapshot;
class ProcessMemory;
class SystemSnapshot;
class ThreadSnapshot;

// A point in time as seconds and microseconds (since 1970-01-01 UTC for wall-clock
// times; from 0 for CPU times).
struct SnapshotTime {
  int64_t seconds = 0;
  int32_t microseconds = 0;
};

class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;

  virtual uint32_t ProcessID() const = 0;
  virtual uint32_t ParentProcessID() const = 0;
  // Wall-clock time at the start of the capture.
  virtual SnapshotTime SnapshotTimeValue() const = 0;
  // The process's creation time (wall clock) and its user and kernel CPU times.
  virtual SnapshotTime ProcessStartTime() const = 0;
  virtual void ProcessCPUTimes(SnapshotTime* user_time, SnapshotTime* system_time) const = 0;

  // All zero until set by the capture pipeline.
  virtual UUID ReportID() const = 0;
  virtual UUID ClientID() const = 0;
  // Process-level simple annotations (UTF-8), set by the capture pipeline.
  virtual const std::map<std::string, std::string>& ProcessSimpleAnnotations() const = 0;

  // Never null.
  virtual const SystemSnapshot* System() const = 0;
  // In the order the system reported them.
  virtual std::vector<const ThreadSnapshot*> Threads() const = 0;
  // In load order; the first one is the main executable.
  virtual std::vector<const ModuleSnapshot*> Modules() const = 0;
  virtual std::vector<UnloadedModuleSnapshot> UnloadedModules() const = 0;
  // Null when the snapshot was taken without an exception.
  virtual const ExceptionSnapshot* Exception() const = 0;
  // One region per system memory-map entry, ascending.
  virtual std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const = 0;
  // Read from the process on the first call.
  virtual std::vector<HandleSnapshot> Handles() const = 0;
  // Process-wide memory to include: the process environment block, loader data,
  // process parameters and the modules' extra ranges.
  virtual std::vector<const MemorySnapshot*> ExtraMemory() const = 0;
  // Raw access to the process's memory, for consumers that follow structures of
  // their own (the guard-page allocator analysis). Null when there is none.
  virtual const ProcessMemory* Memory() const = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_PROCESS_SNAPSHOT_H_
