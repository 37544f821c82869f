// The guard-page allocator and detector analyses.
#include "components/samp_guard/crash_handler/crash_analyzer.h"

#include <stddef.h>
#include <stdint.h>

#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "components/samp_guard/common/allocator_state.h"
#include "components/samp_guard/common/detector_state.h"
#include "components/samp_guard/common/packed_stack_trace.h"
#include "components/samp_guard/common/slot_metadata.h"
#include "components/samp_guard/crash_handler/annotation_address.h"
#include "components/samp_guard/crash_handler/crash.pb.h"
#include "faultbay/snapshot/cpu_context.h"
#include "faultbay/snapshot/exception_snapshot.h"
#include "faultbay/snapshot/process_snapshot.h"
#include "faultbay/util/process/process_memory.h"

namespace samp_guard {

namespace {

// Decides whether a crash belongs to a guard-page allocator or to the poisoned-pointer detector,
// and fills the result message from the crashed process's memory. Both analyses begin in
// FindTarget, which yields the memory reader and the state's address; they then copy the state,
// validate it and only afterwards read the tables it points at. That order matters, since
// validation bounds the counts the tables are allocated for. False means the crash was not claimed
// and the message is untouched; true means it was claimed, possibly with just an error text.
constexpr uint32_t kAccessViolation = 0xC0000005;
// The faulting address that an access violation reports for a non-canonical address
// (a general-protection fault) on x86-64.
constexpr uint64_t kNonCanonicalFaultAddress = 0xFFFFFFFFFFFFFFFF;

// Reads `count` records of T at `address`. The caller has bounded `count`; the range
// must not wrap around the address space.
template <typename T>
[[nodiscard]] bool ReadRecords(const faultbay::ProcessMemory& memory, uint64_t address,
                               uint64_t count, std::vector<T>* records) {
  // Dividing the limit, not multiplying the count, keeps the check itself from overflowing; the
  // product on the next line is then exact.
  if (count > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
  const uint64_t size = count * sizeof(T);
  // For three 2-byte records the size is 6, so 0xFFFFFFFFFFFFFFF9 is the highest address accepted.
  if (address > std::numeric_limits<uint64_t>::max() - size) return false;
  records->resize(static_cast<size_t>(count));
  // On failure the vector already has its new size, so callers must not use its contents; both
  // analyses return at once.
  return memory.Read(address, static_cast<size_t>(size), records->data());
}

// Whatever is not listed counts as 64-bit, so an unknown architecture has to be ruled out before
// this is asked.
bool Is32BitArchitecture(faultbay::CPUArchitecture architecture) {
  return architecture == faultbay::kCPUArchitectureX86 ||
         architecture == faultbay::kCPUArchitectureARM ||
         architecture == faultbay::kCPUArchitectureMIPSEL;
}

// The common first steps of both analyses: the annotation, the exception, its context
// and the memory reader. Returns the reader and the state's address, or nullopt (with
// the histogram value recorded where there is one).
struct Target {
  // Borrowed from the snapshot, which must outlive the Target.
  const faultbay::ProcessMemory* memory;
  uint64_t state_address;
};
std::optional<Target> FindTarget(const faultbay::ProcessSnapshot& snapshot,
                                 std::string_view annotation, Allocator allocator) {
  const std::optional<uint64_t> address = FindAnnotationAddress(snapshot, annotation);
  // A missing annotation or exception leaves no sample in the histogram, unlike the failures
  // further down.
  if (!address) return std::nullopt;
  const faultbay::ExceptionSnapshot* exception = snapshot.Exception();
  if (!exception) return std::nullopt;
  // An unknown architecture carries no register set either.
  const faultbay::CPUContext* context = exception->Context();
  if (!context || context->architecture == faultbay::kCPUArchitectureUnknown) {
    RecordCrashAnalysisResult(allocator, AnalysisResult::kNoContext);
    return std::nullopt;
  }
  if (Is32BitArchitecture(context->architecture)) {
    RecordCrashAnalysisResult(allocator, AnalysisResult::kProcess32Bit);
    return std::nullopt;
  }
  // Checked last, so a snapshot that lacks both a context and a reader is counted as kNoContext.
  const faultbay::ProcessMemory* memory = snapshot.Memory();
  if (!memory) {
    RecordCrashAnalysisResult(allocator, AnalysisResult::kNoMemoryReader);
    return std::nullopt;
  }
  return Target{memory, *address};
}

// A mode other than 1 or 2 becomes MODE_UNKNOWN and does not stop the analysis.
Crash::Mode DetectorMode(uint8_t state_mode) {
  switch (state_mode) {
    case 1:
      return Crash::LIGHTWEIGHT_DETECTOR_1;
    case 2:
      return Crash::LIGHTWEIGHT_DETECTOR_2;
    default:
      return Crash::MODE_UNKNOWN;
  }
}

// Fills `info` from one allocation record whose trace lies at `offset` in `pool`.
void FillAllocationInfo(std::span<const uint8_t> pool, size_t offset,
                        const AllocationRecord& record, Crash::AllocationInfo* info) {
  // The thread is reported even if the trace below proves unusable; an id of 0 means none and
  // leaves the field unset.
  if (record.thread_id != 0) info->set_thread_id(record.thread_id);
  const size_t length = record.trace_length;
  // The offset is tested before it is subtracted, because the unsigned difference would wrap for
  // an offset past the end. In a pool of 100 bytes with offset 80, a length of 20 is accepted and
  // 21 is dropped.
  if (length == 0 || !record.trace_collected || offset > pool.size() ||
      length > pool.size() - offset) {
    return;
  }
  const std::optional<std::vector<uint64_t>> frames =
      DecodePackedStackTrace(pool.subspan(offset, length));
  // A trace that does not decode just leaves the frame list empty; no analysis error is set for
  // it.
  if (!frames) return;
  for (const uint64_t frame : *frames) info->add_frames(frame);
}

}  // namespace

bool AnalyzeGuardPage(const faultbay::ProcessSnapshot& snapshot, std::string_view annotation,
                      Allocator allocator, Crash* crash) {
  const std::optional<Target> target = FindTarget(snapshot, annotation, allocator);
  if (!target) return false;
  const faultbay::ProcessMemory& memory = *target->memory;

  // Validation and all later steps work on this one local copy, so the values checked are the
  // values used.
  AllocatorState state;
  if (!memory.Read(target->state_address, sizeof(state), &state)) {
    RecordCrashAnalysisResult(allocator, AnalysisResult::kStateReadFailed);
    return false;
  }
  if (!state.IsValid()) {
    RecordCrashAnalysisResult(allocator, AnalysisResult::kStateInvalid);
    return false;
  }

  // FindTarget returned a target only after it had seen an exception, so the pointer is not null
  // here.
  const faultbay::ExceptionSnapshot& exception = *snapshot.Exception();
  uint64_t crash_address = 0;
  // A bad free noted in the state takes precedence over the faulting address, which may lie
  // elsewhere: the capture tests fault at null after a double free.
  if (state.double_free_at) {
    crash_address = state.double_free_at;
  } else if (state.bad_free_at) {
    crash_address = state.bad_free_at;
  } else if (exception.Exception() == kAccessViolation && exception.Codes().size() >= 2) {
    // In an access violation's parameters, index 0 is the kind of access and index 1 the address,
    // hence the size check for two.
    crash_address = exception.Codes()[1];
  }
  // Zero means that no usable address was found. Nothing is recorded here, since the crash is not
  // this allocator's.
  if (crash_address == 0 || !state.PointerInPool(crash_address)) return false;

  // The crash is the allocator's from here on.
  crash->set_pool_start(state.pool_begin);
  crash->set_pool_length(state.pool_end - state.pool_begin);
  if (state.bad_free_at) crash->set_bad_free_address(state.bad_free_at);
  // Stays true on every path except kFound, and its mere presence tells the stream source that a
  // crash was claimed.
  crash->set_metadata_absent(true);
  // The cast relies on both enumerations using the same numbers.
  crash->set_allocator(static_cast<Crash::Allocator>(allocator));
  crash->set_mode(Crash::GUARD_PAGE);

  // Both counts were bounded by IsValid: at most 16384 records and 65534 entries.
  std::vector<SlotMetadata> records;
  // From here on failures return true: the crash lies in this pool, so it is reported with an
  // error text and no other analysis is tried.
  if (!ReadRecords(memory, state.record_table, state.record_count, &records)) {
    crash->set_analysis_error("Failed to read metadata.");
    RecordCrashAnalysisResult(allocator, AnalysisResult::kMetadataReadFailed);
    return true;
  }
  std::vector<uint16_t> slot_map;
  if (!ReadRecords(memory, state.slot_record_table, state.slots_reserved, &slot_map)) {
    crash->set_analysis_error("Failed to read slot_to_metadata.");
    RecordCrashAnalysisResult(allocator, AnalysisResult::kSlotMapReadFailed);
    return true;
  }

  // For example, a slot map entry of 9 with four records comes back as kBadMetadataIndex with the
  // text "Bad metadata index 9 >= 4".
  MetadataLookup lookup = state.LookUpMetadata(crash_address, slot_map, records);
  switch (lookup.result) {
    case MetadataLookup::kBadSlot:
    case MetadataLookup::kBadMetadataIndex:
    case MetadataLookup::kOutdatedMetadataIndex:
      crash->set_analysis_error(std::move(lookup.error));
      RecordCrashAnalysisResult(
          allocator, lookup.result == MetadataLookup::kBadSlot ? AnalysisResult::kBadSlot
                     : lookup.result == MetadataLookup::kBadMetadataIndex
                         ? AnalysisResult::kBadMetadataIndex
                         : AnalysisResult::kOutdatedMetadataIndex);
      return true;
    // A slot without a record is no error: no text is set, metadata_absent stays true and the
    // sample is still kGuardPageCrash.
    case MetadataLookup::kMissingMetadata:
      break;
    case MetadataLookup::kFound: {
      const SlotMetadata& record = records[lookup.index];
      const ErrorType error_type =
          state.GetErrorType(crash_address, record.allocation.trace_collected != 0,
                             record.deallocation.trace_collected != 0);
      crash->set_metadata_absent(false);
      crash->set_fault_kind(static_cast<Crash::ErrorType>(error_type));
      crash->set_alloc_address(record.alloc_address);
      crash->set_alloc_size(record.alloc_size);
      const std::span<const uint8_t> pool(record.trace_pool);
      // Tested first because mutable_alloc_info() creates the submessage, and an empty one would
      // count as present.
      if (record.allocation.HasThreadOrTrace()) {
        FillAllocationInfo(pool, 0, record.allocation, crash->mutable_alloc_info());
      }
      if (record.deallocation.HasThreadOrTrace()) {
        // Both traces share one pool, the deallocation's bytes directly behind the allocation's:
        // after an allocation trace of 40 bytes this one starts at 40.
        FillAllocationInfo(pool, record.allocation.trace_length, record.deallocation,
                           crash->mutable_free_info());
      }
      break;
    }
  }
  RecordCrashAnalysisResult(allocator, AnalysisResult::kGuardPageCrash);
  return true;
}

bool AnalyzeDetector(const faultbay::ProcessSnapshot& snapshot, Crash* crash) {
  constexpr Allocator kAllocator = Allocator::kHeapstone;
  const std::optional<Target> target = FindTarget(snapshot, kDetectorAnnotation, kAllocator);
  if (!target) return false;
  const faultbay::ProcessMemory& memory = *target->memory;

  DetectorState state;
  if (!memory.Read(target->state_address, sizeof(state), &state)) {
    RecordCrashAnalysisResult(kAllocator, AnalysisResult::kStateReadFailed);
    return false;
  }
  if (!state.IsValid()) {
    RecordCrashAnalysisResult(kAllocator, AnalysisResult::kStateInvalid);
    return false;
  }

  const Crash::Mode mode = DetectorMode(state.mode);
  // At most 32768 entries, by IsValid.
  std::vector<DetectorEntry> entries;
  if (!ReadRecords(memory, state.entry_table, state.entry_count, &entries)) {
    // The detector's error paths leave the allocator unset; LogCrash reads it only when metadata
    // is present.
    crash->set_mode(mode);
    crash->set_metadata_absent(true);
    crash->set_analysis_error("Failed to read lightweight metadata.");
    RecordCrashAnalysisResult(kAllocator, AnalysisResult::kDetectorEntriesReadFailed);
    return true;
  }

  const faultbay::ExceptionSnapshot& exception = *snapshot.Exception();
  const faultbay::CPUContext& context = *exception.Context();
  if (context.architecture != faultbay::kCPUArchitectureX86_64) {
    RecordCrashAnalysisResult(kAllocator, AnalysisResult::kDetectorArchitectureUnsupported);
    return false;
  }
  std::vector<uint64_t> candidates;
  // A general-protection fault does not report the pointer that was used, so it is sought in the
  // registers. For any other exception the list stays empty and the function returns false at the
  // `tagged` test.
  if (exception.Exception() == kAccessViolation && exception.Codes().size() >= 2 &&
      exception.Codes()[1] == kNonCanonicalFaultAddress && context.x86_64) {
    const faultbay::CPUContextX86_64& r = *context.x86_64;
    candidates = {r.rax, r.rbx, r.rcx, r.rdx, r.rdi, r.rsi, r.rbp, r.rsp, r.r8,
                  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  }

  bool tagged = false;
  // Points into `entries`, which must not change size while this is in use.
  const DetectorEntry* match = nullptr;
  for (const uint64_t candidate : candidates) {
    if (!IsPoisonedPointer(candidate)) continue;
    tagged = true;
    const uint32_t id = PoisonedPointerId(candidate);
    // Identifiers beyond the table wrap around. With 8 entries, ids 3 and 11 both select entry 3,
    // and the comparison below accepts only the id stored there.
    const size_t index = id < entries.size() ? id : id % entries.size();
    if (entries[index].id != id) continue;
    // Several registers may hold the same id; two different ids that both match leave the used
    // pointer undecided.
    if (match && match->id != id) {
      crash->set_mode(mode);
      crash->set_metadata_absent(true);
      crash->set_analysis_error("Found conflicting lightweight metadata IDs.");
      RecordCrashAnalysisResult(kAllocator, AnalysisResult::kDetectorConflictingIds);
      return true;
    }
    match = &entries[index];
  }
  // Separates a crash with no poisoned register, which is not the detector's, from one whose
  // poisoned pointers match no entry, which is claimed with an error.
  if (!tagged) return false;
  if (!match) {
    crash->set_mode(mode);
    crash->set_metadata_absent(true);
    crash->set_analysis_error("The computed lightweight metadata index was invalid or outdated.");
    RecordCrashAnalysisResult(kAllocator, AnalysisResult::kDetectorNoMatch);
    return true;
  }

  crash->set_mode(mode);
  crash->set_metadata_absent(false);
  crash->set_allocator(Crash::HEAPSTONE);
  crash->set_fault_kind(Crash::USE_AFTER_FREE);
  crash->set_alloc_address(match->alloc_address);
  crash->set_alloc_size(match->alloc_size);
  if (match->deallocation.HasThreadOrTrace()) {
    // The deallocation trace starts at offset 0 here, with no allocation trace in front of it.
    FillAllocationInfo(std::span<const uint8_t>(match->trace_pool), 0, match->deallocation,
                       crash->mutable_free_info());
  }
  RecordCrashAnalysisResult(kAllocator, AnalysisResult::kDetectorCrash);
  return true;
}

}  // namespace samp_guard
