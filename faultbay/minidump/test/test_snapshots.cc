// Fixed-data snapshots for the minidump writer's tests.
#include "faultbay/minidump/test/test_snapshots.h"

#include <algorithm>
#include <vector>

namespace faultbay::test {

// Builds a process snapshot by hand from values the test supplies, so that a writer can run
// without a live process. The Set and Add methods create each child on the heap and keep it in its
// parent; those that return a raw pointer let the test go on adjusting the child. The list
// accessors lend the same objects out as const pointers, in the order they were added. Such
// pointers last as long as the parent, or until another SetStack or SetException replaces the
// object. The system's architecture has to be set before threads or an exception are added,
// because their register contexts take it at creation.
bool TestMemorySnapshot::Read(Delegate* delegate) const {
  // Counted before the readability check, so failed attempts show up in read_count() too.
  ++read_count_;
  if (unreadable_) {
    return false;
  }
  // The bytes exist only during this call, so a delegate has to copy what it wants to keep. The
  // buffer has the full size_, which makes reading a huge range costly.
  std::vector<uint8_t> bytes(size_, value_);
  // An empty range still reaches the delegate, as a null pointer with size 0. The delegate's own
  // result becomes the result of Read.
  return delegate->MemorySnapshotDelegateRead(bytes.empty() ? nullptr : bytes.data(),
                                              bytes.size());
}

std::unique_ptr<const MemorySnapshot> TestMemorySnapshot::MergeWithOtherSnapshot(
    const MemorySnapshot* other) const {
  const uint64_t end = address_ + size_;
  const uint64_t other_end = other->Address() + other->Size();
  // Strict comparisons let ranges that merely touch merge. With this range at 0x1000 and size
  // 0x1000, end is 0x2000: another starting at 0x2000 merges, one starting at 0x2001 gives null.
  if (other->Address() > end || address_ > other_end) {
    return nullptr;
  }
  const uint64_t start = std::min(address_, other->Address());
  const uint64_t new_end = std::max(end, other_end);
  // The union carries this object's fill byte and, below, its unreadable flag; of the other
  // snapshot only address and size are used. Its read count starts again at 0.
  auto merged = std::make_unique<TestMemorySnapshot>(start, new_end - start, value_);
  merged->set_unreadable(unreadable_);
  return merged;
}

TestSystemSnapshot::TestSystemSnapshot() = default;

void TestSystemSnapshot::CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const {
  *current_hz = cpu_current_hz;
  *max_hz = cpu_max_hz;
}

void TestSystemSnapshot::OSVersion(int* major, int* minor, int* bugfix,
                                   std::string* build) const {
  *major = os_major;
  *minor = os_minor;
  *bugfix = os_bugfix;
  *build = os_build;
}

// The parameters are named differently from those in the declaration, which match the fields and
// would hide them here.
void TestSystemSnapshot::TimeZone(DaylightSavingTimeStatus* status, int* standard_offset,
                                  int* daylight_offset, std::string* standard,
                                  std::string* daylight) const {
  *status = dst_status;
  *standard_offset = standard_offset_seconds;
  *daylight_offset = daylight_offset_seconds;
  *standard = standard_name;
  *daylight = daylight_name;
}

TestCPUContext::TestCPUContext(CPUArchitecture architecture) {
  context_.architecture = architecture;
  // Sets up the one register block that matches the architecture; a value other than x86 gets the
  // 64-bit block. The pointer leads into this same object.
  if (architecture == kCPUArchitectureX86) {
    context_.x86 = &x86_;
  } else {
    context_.x86_64 = &x86_64_;
  }
}

TestThreadSnapshot::TestThreadSnapshot(uint64_t thread_id, CPUArchitecture architecture)
    : thread_id_(thread_id), context_(architecture) {}

TestMemorySnapshot* TestThreadSnapshot::SetStack(uint64_t address, size_t size,
                                                 uint8_t value) {
  // Frees a stack set earlier, so a pointer returned by a previous call must not be used
  // afterwards.
  stack_ = std::make_unique<TestMemorySnapshot>(address, size, value);
  return stack_.get();
}

TestMemorySnapshot* TestThreadSnapshot::AddExtraMemory(uint64_t address, size_t size,
                                                       uint8_t value) {
  // Held by pointer, so the address returned here stays valid when the vector grows.
  extra_memory_.push_back(std::make_unique<TestMemorySnapshot>(address, size, value));
  return extra_memory_.back().get();
}

std::vector<const MemorySnapshot*> TestThreadSnapshot::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  for (const auto& memory : extra_memory_) result.push_back(memory.get());
  return result;
}

TestExceptionSnapshot::TestExceptionSnapshot(CPUArchitecture architecture)
    : context_(architecture) {}

TestMemorySnapshot* TestExceptionSnapshot::AddExtraMemory(uint64_t address, size_t size,
                                                          uint8_t value) {
  extra_memory_.push_back(std::make_unique<TestMemorySnapshot>(address, size, value));
  return extra_memory_.back().get();
}

std::vector<const MemorySnapshot*> TestExceptionSnapshot::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  for (const auto& memory : extra_memory_) result.push_back(memory.get());
  return result;
}

TestModuleSnapshot::TestModuleSnapshot() = default;

TestMemorySnapshot* TestModuleSnapshot::AddUserStream(uint32_t stream_type, uint64_t base,
                                                      size_t length, uint8_t value) {
  auto memory = std::make_unique<TestMemorySnapshot>(base, length, value);
  // Taken before the move below, which leaves `memory` null. The stream owns the memory from then
  // on.
  TestMemorySnapshot* raw = memory.get();
  user_streams_.push_back(std::make_unique<UserMinidumpStream>(stream_type, std::move(memory)));
  return raw;
}

void TestModuleSnapshot::FileVersion(uint16_t* a, uint16_t* b, uint16_t* c,
                                     uint16_t* d) const {
  *a = file_version[0];
  *b = file_version[1];
  *c = file_version[2];
  *d = file_version[3];
}

void TestModuleSnapshot::SourceVersion(uint16_t* a, uint16_t* b, uint16_t* c,
                                       uint16_t* d) const {
  *a = source_version[0];
  *b = source_version[1];
  *c = source_version[2];
  *d = source_version[3];
}

// The out_ prefix keeps the fields guid and age visible; the names in the declaration would hide
// them.
void TestModuleSnapshot::UUIDAndAge(CodeViewGUID* out_guid, uint32_t* out_age) const {
  *out_guid = guid;
  *out_age = age;
}

std::vector<const UserMinidumpStream*> TestModuleSnapshot::CustomMinidumpStreams() const {
  std::vector<const UserMinidumpStream*> result;
  for (const auto& stream : user_streams_) result.push_back(stream.get());
  return result;
}

TestProcessSnapshot::TestProcessSnapshot() = default;
TestProcessSnapshot::~TestProcessSnapshot() = default;

TestThreadSnapshot* TestProcessSnapshot::AddThread(uint64_t thread_id) {
  threads_.push_back(std::make_unique<TestThreadSnapshot>(thread_id, system_.architecture));
  return threads_.back().get();
}

TestModuleSnapshot* TestProcessSnapshot::AddModule(const std::string& name) {
  modules_.push_back(std::make_unique<TestModuleSnapshot>());
  modules_.back()->name = name;
  return modules_.back().get();
}

TestExceptionSnapshot* TestProcessSnapshot::SetException() {
  exception_ = std::make_unique<TestExceptionSnapshot>(system_.architecture);
  return exception_.get();
}

TestMemorySnapshot* TestProcessSnapshot::AddExtraMemory(uint64_t address, size_t size,
                                                        uint8_t value) {
  extra_memory_.push_back(std::make_unique<TestMemorySnapshot>(address, size, value));
  return extra_memory_.back().get();
}

void TestProcessSnapshot::AddMemoryMapRegion(const MemoryMapRegionSnapshot& region) {
  // Stores a copy, so later changes to the caller's region have no effect.
  memory_map_.push_back(std::make_unique<MemoryMapRegionSnapshot>(region));
}

void TestProcessSnapshot::ProcessCPUTimes(SnapshotTime* user, SnapshotTime* system) const {
  *user = user_time;
  *system = system_time;
}

// The list is built anew on each call; one fetched earlier lacks threads added since.
std::vector<const ThreadSnapshot*> TestProcessSnapshot::Threads() const {
  std::vector<const ThreadSnapshot*> result;
  for (const auto& thread : threads_) result.push_back(thread.get());
  return result;
}

std::vector<const ModuleSnapshot*> TestProcessSnapshot::Modules() const {
  std::vector<const ModuleSnapshot*> result;
  for (const auto& module : modules_) result.push_back(module.get());
  return result;
}

std::vector<const MemoryMapRegionSnapshot*> TestProcessSnapshot::MemoryMap() const {
  std::vector<const MemoryMapRegionSnapshot*> result;
  for (const auto& region : memory_map_) result.push_back(region.get());
  return result;
}

std::vector<const MemorySnapshot*> TestProcessSnapshot::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  for (const auto& memory : extra_memory_) result.push_back(memory.get());
  return result;
}

}  // namespace faultbay::test
