// ProcessSnapshotWin: assembles the snapshot of a suspended client process.
#include "faultbay/snapshot/win/process_snapshot_win.h"

#include <string.h>

#include <algorithm>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "faultbay/client/exception_handoff.h"
#include "faultbay/snapshot/client_memory_limits.h"
#include "faultbay/util/win/capture_phase_timer_win.h"

namespace faultbay {
namespace {

// The environment block is captured up to its end (a double NUL), at most this much.
constexpr size_t kMaxEnvironmentSize = 65536;

// The loader lists are linked structures of the target; a damaged one must not keep
// the capture walking forever.
constexpr size_t kMaxLoaderListEntries = 16384;

// RTL_UNLOAD_EVENT_TRACE, as the system records unloaded modules.
constexpr size_t kUnloadEventMinimumSize = 0x60;
// The offsets follow the 64-bit layout, in which base and size take eight bytes each. The name is
// the last field used and ends at 0x1C + 32 * 2 = 0x5C, inside the 0x60 bytes that
// kUnloadEventMinimumSize demands of an element.
constexpr size_t kUnloadEventBaseOffset = 0x00;
constexpr size_t kUnloadEventSizeOffset = 0x08;
constexpr size_t kUnloadEventTimestampOffset = 0x14;
constexpr size_t kUnloadEventChecksumOffset = 0x18;
constexpr size_t kUnloadEventNameOffset = 0x1C;
// Counted in wchar_t units, so the name field is 64 bytes long.
constexpr size_t kUnloadEventNameLength = 32;
// The system keeps a few dozen entries; this only bounds what an unexpected answer
// could make the handler allocate.
constexpr size_t kMaxUnloadTraceBytes = 1024 * 1024;

using RtlGetUnloadEventTraceExFunction = void(NTAPI*)(ULONG** element_size,
                                                      ULONG** element_count,
                                                      void** event_trace);

SnapshotTime CurrentTime() {
  FILETIME filetime;
  GetSystemTimeAsFileTime(&filetime);
  const uint64_t ticks =
      (uint64_t{filetime.dwHighDateTime} << 32) | uint64_t{filetime.dwLowDateTime};
  // A FILETIME counts 100 ns ticks from 1601, so dividing by ten gives microseconds, and the
  // constant is the distance from 1601 to 1970 in that unit. For example, 116444736015000000 ticks
  // become 1500000 microseconds, which split into 1 second and 500000 microseconds.
  const int64_t micros = static_cast<int64_t>(ticks / 10) - 11644473600000000LL;
  SnapshotTime time;
  time.seconds = micros / 1000000;
  time.microseconds = static_cast<int32_t>(micros % 1000000);
  return time;
}

// Copies the value out with memcpy because a field in a byte buffer need not be aligned for T. The
// caller must make sure that offset + sizeof(T) lies within the element.
template <typename T>
T ReadField(const uint8_t* element, size_t offset) {
  T value;
  memcpy(&value, element + offset, sizeof(value));
  return value;
}

}  // namespace

// The order of the steps matters: the process reader comes first because the rest reads through
// it, then the modules, then the options found in them, then the exception and threads that use
// those options. Only a failure of the reader or of a requested exception makes this return false;
// modules, threads or PEB parts that cannot be read are left out of the snapshot.
bool ProcessSnapshotWin::Initialize(HANDLE process, ProcessSuspensionState suspension_state,
                                    uint64_t exception_information_address,
                                    uint64_t debug_critical_section_address) {
  snapshot_time_ = CurrentTime();
  CapturePhaseTimer memory_map_timer(CapturePhase::kMemoryMap);
  if (!process_reader_.Initialize(process, suspension_state)) return false;
  memory_map_timer.End();
  CapturePhaseTimer modules_timer(CapturePhase::kModules);
  system_.Initialize(&process_reader_);

  // The target's bitness picks the structure layouts, since pointers and therefore field offsets
  // differ between the two forms.
  if (process_reader_.Is64Bit()) {
    InitializePebData<process_types::Traits64>();
  } else {
    InitializePebData<process_types::Traits32>();
  }

  InitializeModules();
  InitializeUnloadedModules();
  // Needs modules_ filled, and must run before options_ is consulted for the indirect memory
  // budget below.
  GetFaultbayOptionsFromModules();
  modules_timer.End();

  CapturePhaseTimer threads_timer(CapturePhase::kThreadsAndStacks);
  // A local copy serves as the running counter, so options_ keeps the configured cap. The
  // exception and the threads get a pointer to the same counter, which makes the cap one limit for
  // the whole capture and not one per thread. A null pointer tells them that gathering is not
  // enabled.
  uint32_t budget_remaining = options_.indirect_memory_cap;
  uint32_t* budget = options_.gather_indirect_memory == TriState::kEnabled ? &budget_remaining
                                                                            : nullptr;

  // Zero means that the dump was requested without an exception. With an address given, a failed
  // read ends the capture, as the exception is then an essential part of it.
  if (exception_information_address != 0) {
    ExceptionHandoff handoff;
    if (!process_reader_.Memory()->Read(exception_information_address, sizeof(handoff),
                                        &handoff)) {
      LOG(WARNING) << "ReadMemory ExceptionInformation failed";
      return false;
    }
    // Initialized ahead of the thread loop, so the exception has first call on the shared budget.
    exception_ = std::make_unique<ExceptionSnapshotWin>();
    if (!exception_->Initialize(&process_reader_, handoff.thread_id,
                                handoff.exception_pointers, budget)) {
      // Drops the half-initialized object, so that exception_ is non-null only after a successful
      // Initialize.
      exception_.reset();
      return false;
    }
  }

  for (const ProcessReader::Thread& thread : process_reader_.Threads()) {
    auto snapshot = std::make_unique<ThreadSnapshotWin>();
    // A thread whose snapshot fails is skipped without ending the capture, so threads_ can be
    // shorter than the reader's list.
    if (snapshot->Initialize(&process_reader_, thread, budget)) {
      threads_.push_back(std::move(snapshot));
    }
  }

  threads_timer.End();

  CapturePhaseTimer map_copy_timer(CapturePhase::kMemoryMap);
  for (const MEMORY_BASIC_INFORMATION64& info :
       process_reader_.GetProcessInfo().MemoryInfo()) {
    MemoryMapRegionSnapshot region = {};
    region.base_address = info.BaseAddress;
    region.allocation_base = info.AllocationBase;
    region.allocation_protect = info.AllocationProtect;
    region.region_size = info.RegionSize;
    region.state = info.State;
    region.protect = info.Protect;
    region.type = info.Type;
    memory_map_.push_back(region);
  }

  map_copy_timer.End();

  // What the modules name for their reports, within the limits of
  // client_memory_limits.h: extra ranges first, then user streams.
  CapturePhaseTimer declared_timer(CapturePhase::kModules);
  // One budget covers the ranges and streams of the modules together. The two separate loops give
  // every module's extra ranges precedence over the first module's user streams; a single loop
  // would let an early module's streams use up what later modules' ranges need.
  uint64_t declared_budget = kMaxClientDeclaredBytes;
  for (const auto& module : modules_) {
    for (const AddressRange& range : module->ExtraMemoryRanges()) {
      AddModuleExtraRange(*module, range, &declared_budget);
    }
  }
  for (const auto& module : modules_) module->ReadUserStreams(&declared_budget);
  return true;
}

// Applies two limits in turn: an oversized range is shortened, but one that then exceeds the
// remaining budget is left out whole. With 100 bytes left and ranges of 60, 50 and 40 bytes, the
// first leaves 40, the second is refused, and the third still fits and leaves 0.
void ProcessSnapshotWin::AddModuleExtraRange(const ModuleSnapshotWin& module,
                                             const AddressRange& range,
                                             uint64_t* declared_budget) {
  uint64_t size = range.size;
  if (size > kMaxExtraRangeSize) {
    LOG(WARNING) << "extra memory range at 0x" << std::hex << range.base << std::dec << " of "
                 << size << " bytes in " << module.Name() << " cut to its first "
                 << kMaxExtraRangeSize << " bytes";
    size = kMaxExtraRangeSize;
  }
  if (size > *declared_budget) {
    LOG(WARNING) << "extra memory range at 0x" << std::hex << range.base << std::dec << " of "
                 << size << " bytes in " << module.Name() << " left out: the dump's budget of "
                 << kMaxClientDeclaredBytes << " bytes of client-declared memory is spent";
    return;
  }
  // Only an accepted range is charged. An empty, repeated or unreadable one costs nothing.
  if (AppendRange(range.base, size)) *declared_budget -= size;
}

// Gate for the ranges in extra_memory_; returns true only if the range was added. Duplicates are
// recognized by exact address and size, so overlapping ranges of different extent are both kept.
bool ProcessSnapshotWin::AppendRange(uint64_t address, uint64_t size) {
  if (size == 0) return false;
  if (extra_memory_ranges_.count({address, size})) return false;
  // The range must be readable as a whole, or it is rejected. The check comes before the insert,
  // so that extra_memory_ranges_ lists just what extra_memory_ holds.
  if (!process_reader_.GetProcessInfo().CheckRangeReadable(address, size)) return false;
  extra_memory_ranges_.insert({address, size});
  auto snapshot = std::make_unique<MemorySnapshotGeneric>();
  snapshot->Initialize(process_reader_.Memory(), address, static_cast<size_t>(size));
  extra_memory_.push_back(std::move(snapshot));
  return true;
}

template <class Traits>
void ProcessSnapshotWin::AddUnicodeString(const process_types::UNICODE_STRING<Traits>& string) {
  // MaximumLength is the size of the buffer in bytes, while Length would leave out the terminator.
  // An empty string with no buffer has size 0 and is dropped by AppendRange.
  AppendRange(string.Buffer, string.MaximumLength);
}

// Walks one circular list of the loader. The head sits at `list_offset` in the PEB_LDR_DATA, and
// `link_offset` is where the matching LIST_ENTRY lies in each module's entry. A failed read ends
// the walk, but what was added up to then stays.
template <class Traits>
void ProcessSnapshotWin::AddLoaderList(uint64_t ldr_address, size_t list_offset,
                                       size_t link_offset) {
  using process_types::kReadSize;
  using Entry = process_types::LDR_DATA_TABLE_ENTRY<Traits>;
  const ProcessMemory* memory = process_reader_.Memory();
  const uint64_t head = ldr_address + list_offset;
  process_types::LIST_ENTRY<Traits> link;
  if (!memory->Read(head, sizeof(link), &link)) return;
  uint64_t current = link.Flink;
  // The last entry links back to the head, which ends the walk; in an empty list the head links to
  // itself and the body never runs. The count stops a list whose damaged links form a loop that
  // misses the head.
  for (size_t walked = 0; current != head && walked < kMaxLoaderListEntries; ++walked) {
    // Flink points at the next entry's link field, not at its start. With a link at 0x5010 and a
    // link_offset of 0x10, the entry begins at 0x5000.
    const uint64_t entry_address = current - link_offset;
    Entry entry = {};
    if (!memory->Read(entry_address, kReadSize<Entry>, &entry)) break;
    AppendRange(entry_address, kReadSize<Entry>);
    AddUnicodeString(entry.FullDllName);
    AddUnicodeString(entry.BaseDllName);
    process_types::LIST_ENTRY<Traits> next;
    // Takes the next link from the local copy of the entry, which saves another read of the
    // client.
    memcpy(&next, reinterpret_cast<const uint8_t*>(&entry) + link_offset, sizeof(next));
    current = next.Flink;
  }
}

// Adds the PEB and the structures reachable from it as extra memory, so that a debugger can follow
// them in the dump. Without the PEB there are no pointers to follow and the method gives up; below
// that, the loader data, process parameters and loader lock fail independently of each other.
template <class Traits>
void ProcessSnapshotWin::InitializePebData() {
  using process_types::kReadSize;
  const ProcessMemory* memory = process_reader_.Memory();
  const uint64_t peb_address = process_reader_.GetProcessInfo().PebAddress();

  process_types::PEB<Traits> peb = {};
  if (!memory->Read(peb_address, kReadSize<decltype(peb)>, &peb)) {
    LOG(ERROR) << "ReadMemory PEB";
    return;
  }
  AppendRange(peb_address, kReadSize<decltype(peb)>);

  process_types::PEB_LDR_DATA<Traits> ldr = {};
  if (!memory->Read(peb.Ldr, kReadSize<decltype(ldr)>, &ldr)) {
    LOG(ERROR) << "ReadMemory PEB_LDR_DATA";
  } else {
    AppendRange(peb.Ldr, kReadSize<decltype(ldr)>);
    using Ldr = process_types::PEB_LDR_DATA<Traits>;
    using Entry = process_types::LDR_DATA_TABLE_ENTRY<Traits>;
    // A module's entry is normally linked into more than one of these lists. It is the same
    // structure at the same address, so AppendRange keeps it once.
    AddLoaderList<Traits>(peb.Ldr, offsetof(Ldr, InLoadOrderModuleList),
                          offsetof(Entry, InLoadOrderLinks));
    AddLoaderList<Traits>(peb.Ldr, offsetof(Ldr, InMemoryOrderModuleList),
                          offsetof(Entry, InMemoryOrderLinks));
    AddLoaderList<Traits>(peb.Ldr, offsetof(Ldr, InInitializationOrderModuleList),
                          offsetof(Entry, InInitializationOrderLinks));
  }

  process_types::RTL_USER_PROCESS_PARAMETERS<Traits> parameters = {};
  if (!memory->Read(peb.ProcessParameters, kReadSize<decltype(parameters)>, &parameters)) {
    LOG(ERROR) << "ReadMemory RTL_USER_PROCESS_PARAMETERS";
  } else {
    AppendRange(peb.ProcessParameters, kReadSize<decltype(parameters)>);
    AddUnicodeString(parameters.CurrentDirectory.DosPath);
    AddUnicodeString(parameters.DllPath);
    AddUnicodeString(parameters.ImagePathName);
    AddUnicodeString(parameters.CommandLine);
    AddUnicodeString(parameters.WindowTitle);
    AddUnicodeString(parameters.DesktopInfo);
    AddUnicodeString(parameters.ShellInfo);
    AddUnicodeString(parameters.RuntimeData);

    // The block's size is not recorded reliably: it ends at the first empty string,
    // that is two NUL characters in a row.
    if (parameters.Environment) {
      std::vector<wchar_t> environment(kMaxEnvironmentSize / sizeof(wchar_t));
      // The block may end close to unreadable memory, so fewer than kMaxEnvironmentSize bytes can
      // come back; the count returned bounds the search below.
      const size_t bytes = process_reader_.Memory()->ReadAvailableMemory(
          parameters.Environment, kMaxEnvironmentSize, environment.data());
      // Stands when no double NUL is found: everything that was read is then kept.
      size_t size = bytes;
      const size_t units = bytes / sizeof(wchar_t);
      // Written as i + 1 < units because units - 1 would wrap around when nothing was read.
      for (size_t i = 0; i + 1 < units; ++i) {
        if (environment[i] == L'\0' && environment[i + 1] == L'\0') {
          // Counts both NULs. For "A=1", NUL, "B=2", NUL, NUL the pair starts at i = 7, which
          // gives 9 characters or 18 bytes.
          size = (i + 2) * sizeof(wchar_t);
          break;
        }
      }
      AppendRange(parameters.Environment, size);
    }
  }

  process_types::RTL_CRITICAL_SECTION<Traits> loader_lock = {};
  if (!memory->Read(peb.LoaderLock, sizeof(loader_lock), &loader_lock)) {
    LOG(ERROR) << "failed to read RTL_CRITICAL_SECTION";
  } else {
    AppendRange(peb.LoaderLock, sizeof(loader_lock));
    // A critical section created without debug information has all ones there.
    const typename Traits::Pointer no_debug_info = static_cast<typename Traits::Pointer>(-1);
    if (loader_lock.DebugInfo != no_debug_info) {
      AppendRange(loader_lock.DebugInfo,
                  sizeof(process_types::RTL_CRITICAL_SECTION_DEBUG<Traits>));
    }
  }
}

void ProcessSnapshotWin::InitializeModules() {
  for (const ProcessInfo::Module& module : process_reader_.Modules()) {
    auto snapshot = std::make_unique<ModuleSnapshotWin>();
    // Modules keep the reader's order, which decides whose option wins in
    // GetFaultbayOptionsFromModules.
    if (snapshot->Initialize(&process_reader_, module)) modules_.push_back(std::move(snapshot));
  }
}

// Asks the local ntdll where the unload trace is kept, then reads the client's trace through those
// addresses. Each early return leaves unloaded_modules_ empty and does not fail the capture.
void ProcessSnapshotWin::InitializeUnloadedModules() {
  if (!process_reader_.Is64Bit()) {
    LOG(ERROR) << "reading unloaded modules across bitness not currently supported";
    return;
  }
  static const auto get_trace = reinterpret_cast<RtlGetUnloadEventTraceExFunction>(
      reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetUnloadEventTraceEx")));
  if (!get_trace) return;
  // The three variables live in ntdll, which every process maps at the same
  // address: their addresses here are their addresses in the client.
  ULONG* element_size = nullptr;
  ULONG* element_count = nullptr;
  void* event_trace = nullptr;
  get_trace(&element_size, &element_count, &event_trace);
  if (!element_size || !element_count || !event_trace) return;
  // Element size and count are read in this process; only the array pointer and the array itself
  // come from the client.
  const size_t size = *element_size;
  const size_t count = *element_count;
  if (size < kUnloadEventMinimumSize) {
    LOG(ERROR) << "unexpected unloaded module list element size";
    return;
  }
  if (count == 0) return;
  // Dividing the limit avoids an overflow in count * size, and size is known to be non-zero here.
  // With elements of 0x60 bytes, at most 1048576 / 96 = 10922 are accepted.
  if (count > kMaxUnloadTraceBytes / size) {
    LOG(ERROR) << "unexpected unloaded module list element count";
    return;
  }

  uint64_t trace_array = 0;
  // event_trace is the address of a pointer variable, so this first read fetches the client's own
  // array address and a second one fetches the array.
  if (!process_reader_.Memory()->Read(reinterpret_cast<uintptr_t>(event_trace),
                                      sizeof(trace_array), &trace_array)) {
    LOG(ERROR) << "failed to read target address";
    return;
  }
  if (trace_array == 0) return;

  std::vector<uint8_t> data(count * size);
  if (!process_reader_.Memory()->Read(trace_array, data.size(), data.data())) {
    LOG(ERROR) << "failed to read unloaded module data";
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    // Steps by the reported element size, which may be larger than the part whose offsets are
    // known.
    const uint8_t* element = data.data() + i * size;
    wchar_t name[kUnloadEventNameLength];
    memcpy(name, element + kUnloadEventNameOffset, sizeof(name));
    // A name that fills its 32 characters has no terminator, so the length must be bounded.
    const size_t length = wcsnlen(name, kUnloadEventNameLength);
    // An element without a name is taken as an unused slot.
    if (length == 0) continue;
    unloaded_modules_.emplace_back(ReadField<uint64_t>(element, kUnloadEventBaseOffset),
                                   ReadField<uint64_t>(element, kUnloadEventSizeOffset),
                                   ReadField<uint32_t>(element, kUnloadEventChecksumOffset),
                                   ReadField<uint32_t>(element, kUnloadEventTimestampOffset),
                                   WideToUTF8(std::wstring_view(name, length)));
  }
}

// Settles each option separately: the first module that sets it wins. If one module sets only the
// handler behavior and a later one sets both that and gathering, the behavior comes from the first
// and gathering from the second.
void ProcessSnapshotWin::GetFaultbayOptionsFromModules() {
  bool have_handler_behavior = false;
  bool have_forward = false;
  bool have_gather = false;
  for (const auto& module : modules_) {
    const FaultbayInfoReader* info = module->faultbay_info();
    if (!info) continue;
    if (!have_handler_behavior && info->HandlerBehavior() != TriState::kUnset) {
      options_.handler_behavior = info->HandlerBehavior();
      have_handler_behavior = true;
    }
    if (!have_forward && info->ForwardToSystemReporter() != TriState::kUnset) {
      options_.forward_to_system_reporter = info->ForwardToSystemReporter();
      have_forward = true;
    }
    if (!have_gather && info->GatherIndirectlyReferencedMemory() != TriState::kUnset) {
      options_.gather_indirect_memory = info->GatherIndirectlyReferencedMemory();
      // The cap is taken from the module that decided on gathering, so the two settings belong
      // together.
      options_.indirect_memory_cap = info->IndirectlyReferencedMemoryCap();
      have_gather = true;
    }
  }
}

uint32_t ProcessSnapshotWin::ProcessID() const {
  return process_reader_.GetProcessInfo().ProcessID();
}

uint32_t ProcessSnapshotWin::ParentProcessID() const {
  return process_reader_.GetProcessInfo().ParentProcessID();
}

SnapshotTime ProcessSnapshotWin::ProcessStartTime() const {
  SnapshotTime time;
  // The output may be partly written on failure, so a fresh zero-argument SnapshotTime is returned
  // in place of `time`.
  if (!process_reader_.StartTime(&time)) return SnapshotTime();
  return time;
}

void ProcessSnapshotWin::ProcessCPUTimes(SnapshotTime* user_time,
                                         SnapshotTime* system_time) const {
  if (!process_reader_.CPUTimes(user_time, system_time)) {
    *user_time = SnapshotTime();
    *system_time = SnapshotTime();
  }
}

// The pointers in the result remain owned by this object and must not be used after it is gone.
// The same holds for Modules(), MemoryMap() and ExtraMemory().
std::vector<const ThreadSnapshot*> ProcessSnapshotWin::Threads() const {
  std::vector<const ThreadSnapshot*> result;
  for (const auto& thread : threads_) result.push_back(thread.get());
  return result;
}

std::vector<const ModuleSnapshot*> ProcessSnapshotWin::Modules() const {
  std::vector<const ModuleSnapshot*> result;
  for (const auto& module : modules_) result.push_back(module.get());
  return result;
}

std::vector<const MemoryMapRegionSnapshot*> ProcessSnapshotWin::MemoryMap() const {
  std::vector<const MemoryMapRegionSnapshot*> result;
  // Points into the elements of memory_map_, so the vector must not grow once pointers have been
  // handed out; Initialize fills it beforehand.
  for (const MemoryMapRegionSnapshot& region : memory_map_) result.push_back(&region);
  return result;
}

// Unlike the lists above, this one is converted on each call and returned by value, so the caller
// owns the result.
std::vector<HandleSnapshot> ProcessSnapshotWin::Handles() const {
  CapturePhaseTimer timer(CapturePhase::kHandles);
  std::vector<HandleSnapshot> result;
  for (const ProcessInfo::Handle& handle : process_reader_.GetProcessInfo().Handles()) {
    HandleSnapshot snapshot;
    snapshot.type_name = WideToUTF8(handle.type_name);
    snapshot.handle = handle.handle;
    snapshot.attributes = handle.attributes;
    snapshot.granted_access = handle.granted_access;
    snapshot.pointer_count = handle.pointer_count;
    snapshot.handle_count = handle.handle_count;
    result.push_back(std::move(snapshot));
  }
  return result;
}

std::vector<const MemorySnapshot*> ProcessSnapshotWin::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  // Ranges appear in the order in which AppendRange accepted them: those reached from the PEB,
  // then those declared by modules.
  for (const auto& snapshot : extra_memory_) result.push_back(snapshot.get());
  return result;
}

}  // namespace faultbay
