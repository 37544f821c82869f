// ExceptionSnapshotWin: exception record and context of a client's exception.
#include "faultbay/snapshot/win/exception_snapshot_win.h"

#include <string.h>

#include <algorithm>
#include <type_traits>

#include "base/logging.h"
#include "faultbay/snapshot/capture_memory.h"
#include "faultbay/snapshot/win/capture_memory_delegate_win.h"
#include "faultbay/snapshot/win/cpu_context_win.h"
#include "faultbay/util/win/nt_internals_win.h"
#include "faultbay/util/win/process_structs_win.h"

namespace faultbay {
namespace {

// Builds the exception from records in the client's memory: EXCEPTION_POINTERS leads to the
// exception record, and then to the register context. Initialize picks the 64-bit or 32-bit
// layouts by the process's bitness, and InitializeFromRecords fills the fields. A request on
// behalf of another thread takes its registers from the process reader instead of from the
// client's context record. InitializeFromRecords also hands back the thread whose registers were
// used, so that the memory captured around them is filtered against the right stack.
constexpr size_t kMaxParameters = 15;
constexpr DWORD kContextXStateBits = 0x100040;  // CONTEXT_AMD64 | CONTEXT_XSTATE

// Searches linearly and returns a pointer into the reader's own thread list, or null when no
// thread has the ID.
[[nodiscard]] const ProcessReader::Thread* FindThread(ProcessReader* process_reader,
                                                      uint64_t thread_id) {
  for (const ProcessReader::Thread& thread : process_reader->Threads()) {
    if (thread.id == thread_id) return &thread;
  }
  return nullptr;
}

// The generic context only points at the register struct, so `storage` must live as long as `out`.
// Here both are members of one object that cannot be copied, which keeps that pointer valid.
void ConvertContext(const CONTEXT& context, CPUContext* out, CPUContextX86_64* storage) {
  out->architecture = kCPUArchitectureX86_64;
  out->x86_64 = storage;
  InitializeX64Context(context, storage);
}

void ConvertContext(const WOW64_CONTEXT& context, CPUContext* out, CPUContextX86* storage) {
  out->architecture = kCPUArchitectureX86;
  out->x86 = storage;
  InitializeX86Context(context, storage);
}

}  // namespace

bool ExceptionSnapshotWin::Initialize(ProcessReader* process_reader, uint32_t thread_id,
                                      uint64_t exception_pointers_address,
                                      uint32_t* budget_remaining) {
  const ProcessReader::Thread* thread = FindThread(process_reader, thread_id);
  if (!thread) {
    LOG(ERROR) << "thread ID " << thread_id << " not found in process";
    return false;
  }
  // This has to be set before the records are read, because InitializeFromRecords passes it to
  // AdjustSuspendCounts as the raising thread.
  thread_id_ = thread_id;

  // Starts as the raising thread and is replaced by the blamed one when the exception names it.
  const ProcessReader::Thread* context_thread = thread;
  const bool ok =
      process_reader->Is64Bit()
          ? InitializeFromRecords<process_types::Traits64, EXCEPTION_RECORD64, CONTEXT>(
                process_reader, exception_pointers_address, &context_thread)
          : InitializeFromRecords<process_types::Traits32, EXCEPTION_RECORD32, WOW64_CONTEXT>(
                process_reader, exception_pointers_address, &context_thread);
  if (!ok) return false;

  // With a blamed thread, the registers point into that thread's stack, so its bounds are the ones
  // to exclude.
  CaptureMemoryDelegateWin delegate(process_reader, *context_thread, &extra_memory_,
                                    budget_remaining);
  CaptureMemory::CaptureAroundRegisters(context_, &delegate);
  return true;
}

// Traits sets the pointer width of EXCEPTION_POINTERS, and the other two types must match it.
// ContextType also selects the union member and the reader's accessor at compile time.
template <class Traits, class ExceptionRecordType, class ContextType>
bool ExceptionSnapshotWin::InitializeFromRecords(ProcessReader* process_reader,
                                                 uint64_t exception_pointers_address,
                                                 const ProcessReader::Thread** context_thread) {
  const ProcessMemory* memory = process_reader->Memory();
  process_types::EXCEPTION_POINTERS<Traits> pointers;
  if (!memory->Read(exception_pointers_address, sizeof(pointers), &pointers)) {
    LOG(ERROR) << "EXCEPTION_POINTERS read failed";
    return false;
  }
  if (!pointers.ExceptionRecord) {
    LOG(ERROR) << "null ExceptionRecord";
    return false;
  }
  ExceptionRecordType record;
  if (!memory->Read(pointers.ExceptionRecord, sizeof(record), &record)) {
    LOG(ERROR) << "ExceptionRecord";
    return false;
  }

  // Both the code and the exact parameter count must match; the same code with any other count is
  // reported as an ordinary exception.
  const bool blamed_form =
      record.ExceptionCode == kTriggeredExceptionCode && record.NumberParameters == 2;
  if (blamed_form) {
    // The client suspended every other thread before raising this.
    process_reader->AdjustSuspendCounts(thread_id_);
  }
  // With a zero thread ID the exception stays with the raising thread. The suspend counts have
  // been adjusted by then, but the code reported is 0xCCA11ED itself and both parameters go into
  // codes_.
  if (blamed_form && record.ExceptionInformation[0] != 0) {
    const uint64_t blamed_id = record.ExceptionInformation[0];
    const ProcessReader::Thread* blamed = FindThread(process_reader, blamed_id);
    if (!blamed) {
      LOG(ERROR) << "thread " << blamed_id << " not found";
      return false;
    }
    // From here on the report is about the blamed thread. codes_ stays empty on this path, since
    // the two parameters are the request and not details of a fault.
    thread_id_ = blamed_id;
    exception_code_ = static_cast<uint32_t>(record.ExceptionInformation[1]);
    exception_flags_ = EXCEPTION_NONCONTINUABLE;
    if constexpr (std::is_same_v<ContextType, CONTEXT>) {
      const CONTEXT* context = blamed->native_context();
      if (!context) {
        LOG(ERROR) << "thread " << blamed_id << " has no context";
        return false;
      }
      ConvertContext(*context, &context_, &context_union_.x86_64);
    } else {
      const WOW64_CONTEXT* context = blamed->wow64_context();
      if (!context) {
        LOG(ERROR) << "thread " << blamed_id << " has no context";
        return false;
      }
      ConvertContext(*context, &context_, &context_union_.x86);
    }
    // Reads through context_, so it must follow ConvertContext, which sets the architecture and
    // the register pointer.
    exception_address_ = context_.InstructionPointer();
    *context_thread = blamed;
    return true;
  }

  exception_code_ = record.ExceptionCode;
  exception_flags_ = record.ExceptionFlags;
  exception_address_ = record.ExceptionAddress;
  // The count comes from the client's memory, while the record's array has 15 entries. A count of
  // 20 is cut to 15, so the copy stays inside the array.
  const size_t count = std::min<size_t>(record.NumberParameters, kMaxParameters);
  // In the 32-bit layout each parameter is widened to 64 bits here.
  codes_.assign(record.ExceptionInformation, record.ExceptionInformation + count);
  if (record.ExceptionRecord) LOG(INFO) << "dropping chained ExceptionRecord";

  // The record's CONTEXT is the plain 1232-byte (or 716-byte) form: the extended
  // state that may follow it is not read.
  alignas(16) ContextType context;
  if (!memory->Read(pointers.ContextRecord, sizeof(context), &context)) {
    LOG(ERROR) << "ContextRecord";
    return false;
  }
  if constexpr (std::is_same_v<ContextType, CONTEXT>) {
    ConvertContext(context, &context_, &context_union_.x86_64);
    // The flags can announce extended state that was not read along with the record. The feature
    // is then marked as present with zero values. This must come after ConvertContext, which
    // clears the whole struct.
    if ((EnabledXStateFeatures() & kXStateMaskCetU) &&
        (context.ContextFlags & kContextXStateBits) == kContextXStateBits) {
      context_.x86_64->xstate.enabled_features |= kXStateMaskCetU;
      context_.x86_64->xstate.cet_u.cetmsr = 0;
      context_.x86_64->xstate.cet_u.ssp = 0;
    }
  } else {
    ConvertContext(context, &context_, &context_union_.x86);
  }
  return true;
}

std::vector<const MemorySnapshot*> ExceptionSnapshotWin::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  // The pointers are borrowed: the snapshots stay owned by this object, and the result is empty
  // when no window was kept.
  for (const auto& snapshot : extra_memory_) result.push_back(snapshot.get());
  return result;
}

}  // namespace faultbay
