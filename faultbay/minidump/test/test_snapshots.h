// Snapshots with fixed data for minidump writer tests: every accessor of the snapshot
// interfaces returns what the test put in.
//
//   faultbay::test::TestProcessSnapshot process;
//   auto* thread = process.AddThread(0x1234);
//   thread->SetStack(0x10000, 0x2000, 'S');
//   MinidumpFileWriter writer;
//   writer.BuildFromSnapshot(&process);
#ifndef FAULTBAY_MINIDUMP_TEST_TEST_SNAPSHOTS_H_
#define FAULTBAY_MINIDUMP_TEST_TEST_SNAPSHOTS_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "faultbay/client/uuid.h"
#include "faultbay/snapshot/cpu_context.h"
#include "faultbay/snapshot/exception_snapshot.h"
#include "faultbay/snapshot/memory_snapshot.h"
#include "faultbay/snapshot/module_snapshot.h"
#include "faultbay/snapshot/process_snapshot.h"
#include "faultbay/snapshot/system_snapshot.h"
#include "faultbay/snapshot/thread_snapshot.h"
#include "faultbay/snapshot/user_minidump_stream.h"

namespace faultbay::test {

// Memory whose every byte is `value`; Read fails once `set_unreadable(true)`.
class TestMemorySnapshot final : public MemorySnapshot {
 public:
  // Only the description of the range is stored. The bytes are made up in Read, so even a very
  // large range costs nothing until it is read.
  TestMemorySnapshot(uint64_t address, size_t size, uint8_t value)
      : address_(address), size_(size), value_(value) {}

  // Takes effect at the next Read, even when the snapshot is already part of a process snapshot,
  // and can be undone with false. Address() and Size() go on reporting the range.
  void set_unreadable(bool unreadable) { unreadable_ = unreadable; }
  uint8_t value() const { return value_; }
  // Read() calls so far.
  int read_count() const { return read_count_; }

  uint64_t Address() const override { return address_; }
  size_t Size() const override { return size_; }
  [[nodiscard]] bool Read(Delegate* delegate) const override;
  // Returns a new snapshot covering both ranges, or null when there is a gap between them. Neither
  // input is changed, and the caller owns the result.
  [[nodiscard]] std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot* other) const override;

 private:
  uint64_t address_;
  size_t size_;
  uint8_t value_;
  bool unreadable_ = false;
  // Mutable because Read is const in the interface and still has to count.
  mutable int read_count_ = 0;
};

// Describes a plausible Windows machine by default. The accessors read the public fields at the
// time of the call, so a test can change a field at any point before the code under test asks for
// it.
class TestSystemSnapshot final : public SystemSnapshot {
 public:
  TestSystemSnapshot();

  // The fields are independent: switching this to x86 leaves the CPU values below as they are.
  CPUArchitecture architecture = kCPUArchitectureX86_64;
  uint32_t cpu_revision = 0x00060f0a;
  uint8_t cpu_count = 4;
  std::string cpu_vendor = "GenuineIntel";
  uint64_t cpu_current_hz = 2400000000;
  uint64_t cpu_max_hz = 3600000000;
  uint32_t cpu_signature = 0x000306a9;
  uint64_t cpu_features = 0x7fbae3ffbfebfbffull;
  uint64_t cpu_extended_features = 0x0000000128100800ull;
  OperatingSystem os = kOperatingSystemWindows;
  bool os_server = false;
  // OSVersion() reports these three numbers with os_build, while OSVersionFull() returns
  // os_version_full as it stands. A test that changes one and expects a consistent version must
  // change the other as well.
  int os_major = 10;
  int os_minor = 0;
  int os_bugfix = 19045;
  std::string os_build = "2364";
  std::string os_version_full = "Windows NT 10.0.19045.2364";
  std::string machine_description;
  uint64_t address_mask = 0;
  DaylightSavingTimeStatus dst_status = kObservingStandardTime;
  // Both offsets are in seconds and count from UTC. The daylight one is the total, not the
  // difference: 3600 is one hour ahead, 7200 two hours ahead, so summer time adds 3600.
  int standard_offset_seconds = 3600;
  int daylight_offset_seconds = 7200;
  std::string standard_name = "Central Europe Standard Time";
  std::string daylight_name = "Central Europe Summer Time";

  CPUArchitecture GetCPUArchitecture() const override { return architecture; }
  uint32_t CPURevision() const override { return cpu_revision; }
  uint8_t CPUCount() const override { return cpu_count; }
  std::string CPUVendor() const override { return cpu_vendor; }
  void CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const override;
  uint32_t CPUX86Signature() const override { return cpu_signature; }
  uint64_t CPUX86Features() const override { return cpu_features; }
  uint64_t CPUX86ExtendedFeatures() const override { return cpu_extended_features; }
  // Fixed, with no field behind it, unlike the other accessors.
  bool NXEnabled() const override { return true; }
  OperatingSystem GetOperatingSystem() const override { return os; }
  bool OSServer() const override { return os_server; }
  void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const override;
  std::string OSVersionFull() const override { return os_version_full; }
  std::string MachineDescription() const override { return machine_description; }
  uint64_t AddressMask() const override { return address_mask; }
  void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                int* daylight_offset_seconds, std::string* standard_name,
                std::string* daylight_name) const override;
};

// A CPU context of either x86 flavour, owning its register storage.
class TestCPUContext {
 public:
  explicit TestCPUContext(CPUArchitecture architecture);
  // context_ points into this object's own register blocks. A copy would still point at the
  // registers of the original, and dangle once that was gone.
  TestCPUContext(const TestCPUContext&) = delete;
  TestCPUContext& operator=(const TestCPUContext&) = delete;

  const CPUContext* context() const { return &context_; }
  // Both register accessors work whatever the architecture, but only the block chosen in the
  // constructor is reachable through context(). On an x86 context, values written through x86_64()
  // are never seen by a reader of context().
  CPUContextX86* x86() { return &x86_; }
  CPUContextX86_64* x86_64() { return &x86_64_; }

 private:
  CPUContext context_;
  // Both blocks are value-initialized, so registers the test leaves alone have defined contents.
  CPUContextX86 x86_ = {};
  CPUContextX86_64 x86_64_ = {};
};

// Cannot be copied or moved, because its TestCPUContext cannot; TestProcessSnapshot therefore
// keeps threads by pointer.
class TestThreadSnapshot final : public ThreadSnapshot {
 public:
  // The default architecture matters only for a thread built on its own;
  // TestProcessSnapshot::AddThread passes that of its system.
  explicit TestThreadSnapshot(uint64_t thread_id,
                              CPUArchitecture architecture = kCPUArchitectureX86_64);

  // The returned pointer stays owned by the thread. It lets a test make the stack unreadable or
  // check how often it was read.
  TestMemorySnapshot* SetStack(uint64_t address, size_t size, uint8_t value);
  // Ranges are neither merged nor checked for overlap: adding the same one twice yields two
  // entries in ExtraMemory().
  TestMemorySnapshot* AddExtraMemory(uint64_t address, size_t size, uint8_t value);
  TestCPUContext* cpu_context() { return &context_; }

  std::string name;
  int suspend_count = 0;
  uint32_t priority_class = 0x20;
  int priority = 0;
  uint64_t teb = 0;

  const CPUContext* Context() const override { return context_.context(); }
  // Null until SetStack is called, which gives a test a thread without a stack.
  const MemorySnapshot* Stack() const override { return stack_.get(); }
  uint64_t ThreadID() const override { return thread_id_; }
  std::string ThreadName() const override { return name; }
  int SuspendCount() const override { return suspend_count; }
  uint32_t PriorityClass() const override { return priority_class; }
  int Priority() const override { return priority; }
  uint64_t ThreadSpecificDataAddress() const override { return teb; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override;

 private:
  uint64_t thread_id_;
  TestCPUContext context_;
  std::unique_ptr<TestMemorySnapshot> stack_;
  std::vector<std::unique_ptr<TestMemorySnapshot>> extra_memory_;
};

// Holds its own register context, separate from that of any thread, so a test can give the
// exception and its thread different registers.
class TestExceptionSnapshot final : public ExceptionSnapshot {
 public:
  explicit TestExceptionSnapshot(CPUArchitecture architecture = kCPUArchitectureX86_64);

  TestMemorySnapshot* AddExtraMemory(uint64_t address, size_t size, uint8_t value);
  TestCPUContext* cpu_context() { return &context_; }

  // Not tied to the threads of the process. For an exception on the thread added with
  // AddThread(0x1234), the test has to store 0x1234 here itself.
  uint64_t thread_id = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t address = 0;
  std::vector<uint64_t> codes;

  const CPUContext* Context() const override { return context_.context(); }
  uint64_t ThreadID() const override { return thread_id; }
  uint32_t Exception() const override { return code; }
  uint32_t ExceptionInfo() const override { return flags; }
  uint64_t ExceptionAddress() const override { return address; }
  // Returns a reference to the field, so a caller that holds on to it sees later changes to
  // `codes`.
  const std::vector<uint64_t>& Codes() const override { return codes; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override;

 private:
  TestCPUContext context_;
  std::vector<std::unique_ptr<TestMemorySnapshot>> extra_memory_;
};

// Everything but the user streams is a public field that the test fills in directly. What is left
// alone is reported with its default, for example address and size 0.
class TestModuleSnapshot final : public ModuleSnapshot {
 public:
  TestModuleSnapshot();

  // Adds a stream whose body is `size` bytes of `value` at `address`.
  TestMemorySnapshot* AddUserStream(uint32_t type, uint64_t address, size_t size,
                                    uint8_t value);

  std::string name;
  uint64_t address = 0;
  uint64_t size = 0;
  uint32_t timestamp = 0;
  // Reported in index order: {1, 2, 3, 4} comes out of FileVersion as a = 1, b = 2, c = 3, d = 4.
  // source_version works the same way.
  uint16_t file_version[4] = {};
  uint16_t source_version[4] = {};
  ModuleType type = kModuleTypeSharedLibrary;
  CodeViewGUID guid = {};
  uint32_t age = 0;
  std::string debug_file_name;
  std::vector<uint8_t> build_id;
  std::vector<std::string> annotations_vector;
  // Being a map, it is reported in key order, whatever the order of insertion, and holds one value
  // per key. annotations_vector keeps order and duplicates.
  std::map<std::string, std::string> annotations_simple_map;
  std::vector<AnnotationSnapshot> annotation_objects;
  // Names ranges only. This class supplies no bytes for them, in contrast to AddUserStream, whose
  // memory can be read.
  std::set<AddressRange> extra_memory_ranges;

  std::string Name() const override { return name; }
  uint64_t Address() const override { return address; }
  uint64_t Size() const override { return size; }
  uint32_t Timestamp() const override { return timestamp; }
  void FileVersion(uint16_t* a, uint16_t* b, uint16_t* c, uint16_t* d) const override;
  void SourceVersion(uint16_t* a, uint16_t* b, uint16_t* c, uint16_t* d) const override;
  ModuleType GetModuleType() const override { return type; }
  void UUIDAndAge(CodeViewGUID* guid, uint32_t* age) const override;
  std::string DebugFileName() const override { return debug_file_name; }
  std::vector<uint8_t> BuildID() const override { return build_id; }
  std::vector<std::string> AnnotationsVector() const override { return annotations_vector; }
  std::map<std::string, std::string> AnnotationsSimpleMap() const override {
    return annotations_simple_map;
  }
  std::vector<AnnotationSnapshot> AnnotationObjects() const override {
    return annotation_objects;
  }
  std::set<AddressRange> ExtraMemoryRanges() const override { return extra_memory_ranges; }
  // The pointers belong to the module; the list is empty until AddUserStream is called.
  std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const override;

 private:
  std::vector<std::unique_ptr<UserMinidumpStream>> user_streams_;
};

// The root object: it owns the system, threads, modules, exception, extra memory and memory map,
// so it has to outlive whatever still uses pointers obtained from it.
class TestProcessSnapshot final : public ProcessSnapshot {
 public:
  TestProcessSnapshot();
  ~TestProcessSnapshot() override;

  // Set the architecture through this first. If AddThread runs while it is still x86_64 and the
  // test then switches to x86, that thread keeps its x86_64 context and the two disagree.
  TestSystemSnapshot* system() { return &system_; }
  TestThreadSnapshot* AddThread(uint64_t thread_id);
  // Only the name is filled in; the test sets the remaining fields through the returned pointer.
  TestModuleSnapshot* AddModule(const std::string& name);
  // There is one exception at most; a second call destroys the first and starts from default
  // values.
  TestExceptionSnapshot* SetException();
  TestMemorySnapshot* AddExtraMemory(uint64_t address, size_t size, uint8_t value);
  void AddMemoryMapRegion(const MemoryMapRegionSnapshot& region);

  uint32_t process_id = 4321;
  uint32_t parent_process_id = 1234;
  SnapshotTime snapshot_time = {1700000000, 250000};
  SnapshotTime start_time = {1699999000, 600000};
  SnapshotTime user_time = {12, 499999};
  SnapshotTime system_time = {3, 500000};
  UUID report_id;
  UUID client_id;
  std::map<std::string, std::string> annotations;
  std::vector<UnloadedModuleSnapshot> unloaded_modules;
  std::vector<HandleSnapshot> handles;
  // Borrowed, not owned: the test keeps the object alive while the snapshot is in use. Memory()
  // returns null unless this is set.
  const ProcessMemory* memory = nullptr;

  uint32_t ProcessID() const override { return process_id; }
  uint32_t ParentProcessID() const override { return parent_process_id; }
  SnapshotTime SnapshotTimeValue() const override { return snapshot_time; }
  SnapshotTime ProcessStartTime() const override { return start_time; }
  void ProcessCPUTimes(SnapshotTime* user, SnapshotTime* system) const override;
  UUID ReportID() const override { return report_id; }
  UUID ClientID() const override { return client_id; }
  // Refers to the live field, so changes to `annotations` show through a reference obtained
  // earlier.
  const std::map<std::string, std::string>& ProcessSimpleAnnotations() const override {
    return annotations;
  }
  const SystemSnapshot* System() const override { return &system_; }
  std::vector<const ThreadSnapshot*> Threads() const override;
  std::vector<const ModuleSnapshot*> Modules() const override;
  std::vector<UnloadedModuleSnapshot> UnloadedModules() const override {
    return unloaded_modules;
  }
  // Null until SetException is called, which describes a process captured without an exception.
  const ExceptionSnapshot* Exception() const override { return exception_.get(); }
  std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const override;
  std::vector<HandleSnapshot> Handles() const override { return handles; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override;
  const ProcessMemory* Memory() const override { return memory; }

 private:
  TestSystemSnapshot system_;
  std::vector<std::unique_ptr<TestThreadSnapshot>> threads_;
  std::vector<std::unique_ptr<TestModuleSnapshot>> modules_;
  std::unique_ptr<TestExceptionSnapshot> exception_;
  std::vector<std::unique_ptr<TestMemorySnapshot>> extra_memory_;
  // Held by pointer, so that the addresses handed out by MemoryMap() survive later calls of
  // AddMemoryMapRegion.
  std::vector<std::unique_ptr<MemoryMapRegionSnapshot>> memory_map_;
};

}  // namespace faultbay::test

#endif  // FAULTBAY_MINIDUMP_TEST_TEST_SNAPSHOTS_H_
