// ProcessReader: thread enumeration, context reads and timing of a client process.
#include "faultbay/snapshot/win/process_reader_win.h"

#include <string.h>

#include <memory>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_local_memory_win.h"
#include "faultbay/client/capture_caller_context_win.h"
#include "faultbay/snapshot/cpu_context.h"
#include "faultbay/util/win/nt_internals_win.h"
#include "faultbay/util/win/process_structs_win.h"

namespace faultbay {
namespace {

constexpr DWORD kNativeContextFlags = 0x10001F;  // CONTEXT_ALL
constexpr DWORD kXStateContextFlags = 0x10005F;  // CONTEXT_ALL | CONTEXT_XSTATE
constexpr DWORD kWow64ContextFlags = 0x10001F;
// THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION
constexpr ACCESS_MASK kThreadAccess = 0x4A;
// SuspendThread and ResumeThread both report failure with this value, 0xFFFFFFFF as a DWORD, so
// results are compared with it before being used as a count. Unchecked, a failed suspension would
// pass for a previous count of more than four billion.
constexpr DWORD kSuspendFailed = static_cast<DWORD>(-1);

// 100 ns units since 1601 to seconds and microseconds since 1970.
SnapshotTime FiletimeToTimeSinceEpoch(const FILETIME& filetime) {
  const uint64_t ticks =
      (uint64_t{filetime.dwHighDateTime} << 32) | uint64_t{filetime.dwLowDateTime};
  // Dividing by 10 first brings the largest unsigned 64-bit tick value down to about 1.8e18, which
  // fits int64_t, so the cast cannot change its sign. The constant is the 11644473600 seconds
  // between 1601 and 1970, in microseconds; a date before 1970 gives a negative result.
  const int64_t micros = static_cast<int64_t>(ticks / 10) - 11644473600000000LL;
  SnapshotTime result;
  result.seconds = micros / 1000000;
  result.microseconds = static_cast<int32_t>(micros % 1000000);
  // C++ division truncates toward zero, so a negative time leaves a negative remainder. For micros
  // = -1 the lines above give 0 s and -1 us; the borrow turns that into -1 s and 999999 us,
  // keeping microseconds in 0 to 999999.
  if (result.microseconds < 0) {
    result.seconds -= 1;
    result.microseconds += 1000000;
  }
  return result;
}

// Converts a length of time rather than a date, so no epoch offset is subtracted and the
// arithmetic stays unsigned. For 15000000 ticks it gives 1500000 microseconds, that is 1 s and
// 500000 us.
SnapshotTime FiletimeToDuration(const FILETIME& filetime) {
  const uint64_t ticks =
      (uint64_t{filetime.dwHighDateTime} << 32) | uint64_t{filetime.dwLowDateTime};
  const uint64_t micros = ticks / 10;
  SnapshotTime result;
  result.seconds = static_cast<int64_t>(micros / 1000000);
  result.microseconds = static_cast<int32_t>(micros % 1000000);
  return result;
}

// The SystemProcessInformation snapshot of the whole system, or an empty buffer.
std::vector<uint8_t> QuerySystemProcessInformation() {
  std::vector<uint8_t> buffer(16 * 1024);
  // The needed size is known only after a call has failed, and may have grown by the next one, so
  // the query is repeated with a larger buffer. If 300000 bytes are asked for, the next buffer has
  // 304096; if nothing useful is returned, it still grows by 4096. The limit of 20 ends the loop
  // on a system that keeps outgrowing it.
  for (int attempt = 0; attempt < 20; ++attempt) {
    ULONG returned = 0;
    NTSTATUS status = NtQuerySystemInformation(kSystemProcessInformation, buffer.data(),
                                               static_cast<ULONG>(buffer.size()), &returned);
    if (NtSuccess(status)) {
      // Cutting the buffer to what was written lets FindProcess take buffer.size() as the end of
      // the real data. A returned length of 0, or one not below the buffer's size, leaves the size
      // as it is.
      if (returned != 0 && returned < buffer.size()) buffer.resize(returned);
      return buffer;
    }
    if (status != kStatusInfoLengthMismatch && status != kStatusBufferTooSmall) {
      LOG(ERROR) << "NtQuerySystemInformation: " << NtStatusText(status);
      return {};
    }
    // Processes and threads come and go between the calls: ask for some room more.
    buffer.resize(std::max<size_t>(returned, buffer.size()) + 4096);
  }
  LOG(ERROR) << "NtQuerySystemInformation: " << NtStatusText(kStatusInfoLengthMismatch);
  return {};
}

// The entry of `process_id` in the buffer, bounds-checked, with its thread records.
[[nodiscard]] const NtSystemProcessInformation* FindProcess(const std::vector<uint8_t>& buffer,
                                                            uint32_t process_id,
                                                            size_t* thread_count) {
  size_t offset = 0;
  // A full entry header must fit before its fields are read. An offset that leads past the end
  // stops the walk in the same way as the last entry, and the result is null.
  while (offset + sizeof(NtSystemProcessInformation) <= buffer.size()) {
    const auto* process =
        reinterpret_cast<const NtSystemProcessInformation*>(buffer.data() + offset);
    if (reinterpret_cast<uintptr_t>(process->UniqueProcessId) == process_id) {
      // The loop condition guarantees that this subtraction does not wrap. The thread count is
      // then limited to the records that fit behind the header: with NumberOfThreads 5 but room
      // for 3, the caller gets 3.
      const size_t room = buffer.size() - offset - sizeof(NtSystemProcessInformation);
      *thread_count = std::min<size_t>(process->NumberOfThreads,
                                       room / sizeof(NtSystemThreadInformation));
      return process;
    }
    // Offsets are relative to the current entry, and 0 marks the last one. Without this test a
    // last entry that does not match would be examined again and again.
    if (process->NextEntryOffset == 0) break;
    offset += process->NextEntryOffset;
  }
  return nullptr;
}

// Prepares the buffer that receives a thread's registers, before the thread is
// suspended: nothing may allocate while a thread of this very process is held,
// because it might hold the heap lock.
struct ContextRequest {
  // Owns the memory that native or wow64 points into. Moving a request keeps the vector's storage
  // and so the pointers; a copy would have its own buffer but still point into the old one.
  std::vector<uint8_t> buffer;
  CONTEXT* native = nullptr;
  WOW64_CONTEXT* wow64 = nullptr;
  // Stays false on each early exit of PrepareContext, so the caller must test it before suspending
  // a thread or using the pointers.
  bool ok = false;
};

// Chooses one of three layouts: a WOW64_CONTEXT for a 32-bit target, a plain CONTEXT when the user
// shadow stack is not enabled, and otherwise an extended context whose size the system determines.
// ContextFlags has to be set beforehand, because it tells the later read which register groups to
// fill in.
ContextRequest PrepareContext(bool is_64_reading_32) {
  ContextRequest request;
  if (is_64_reading_32) {
    request.buffer.resize(sizeof(WOW64_CONTEXT));
    request.wow64 = reinterpret_cast<WOW64_CONTEXT*>(request.buffer.data());
    request.wow64->ContextFlags = kWow64ContextFlags;
    request.ok = true;
    return request;
  }
  if (!(EnabledXStateFeatures() & kXStateMaskCetU)) {
    request.buffer.resize(sizeof(CONTEXT));
    request.native = reinterpret_cast<CONTEXT*>(request.buffer.data());
    request.native->ContextFlags = kNativeContextFlags;
    request.ok = true;
    return request;
  }
  // The shadow stack lives in the extended state, which only a context initialised
  // for it can receive.
  InitializeContext2Function initialize_context2 = GetInitializeContext2();
  if (!initialize_context2) return request;
  DWORD size = 0;
  // This first call has no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER while
  // storing the required size. Success, or another error, means that size cannot be relied on, so
  // the request stays not ok.
  if (initialize_context2(nullptr, kXStateContextFlags, nullptr, &size, kXStateMaskCetU) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    PLOG(ERROR) << "InitializeContext2 - getting required size";
    return request;
  }
  request.buffer.resize(size);
  CONTEXT* context = nullptr;
  if (!initialize_context2(request.buffer.data(), kXStateContextFlags, &context, &size,
                           kXStateMaskCetU)) {
    PLOG(ERROR) << "InitializeContext2 - initializing";
    return request;
  }
  using SetXStateFeaturesMaskFunction = BOOL(WINAPI*)(CONTEXT*, DWORD64);
  static const auto set_mask = reinterpret_cast<SetXStateFeaturesMaskFunction>(
      reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetXStateFeaturesMask")));
  // Looked up at run time, so a system without the export still gets here. The mask is then not
  // set, but the request is used all the same.
  if (set_mask) set_mask(context, kXStateMaskCetU);
  request.native = context;
  request.ok = true;
  return request;
}

// Reads the registers of a suspended thread into `request`.
[[nodiscard]] bool GetContext(HANDLE thread, ContextRequest* request) {
  if (request->wow64) {
    if (!Wow64GetThreadContext(thread, request->wow64)) {
      PLOG(ERROR) << "Wow64GetThreadContext";
      return false;
    }
    return true;
  }
  if (!GetThreadContext(thread, request->native)) {
    PLOG(ERROR) << "GetThreadContext";
    return false;
  }
  return true;
}

// The record starts where the context lies in its buffer (InitializeContext2 aligns
// it); everything after it, the extended state included, is kept.
std::vector<uint8_t> TakeContext(const ContextRequest& request) {
  // A prepared request has exactly one of the two pointers set. Copying from there to the buffer's
  // end drops leading alignment bytes: a context 8 bytes into a 2000-byte buffer yields a record
  // of 1992 bytes that begins with the context itself.
  const uint8_t* begin = request.wow64 ? reinterpret_cast<const uint8_t*>(request.wow64)
                                       : reinterpret_cast<const uint8_t*>(request.native);
  const uint8_t* end = request.buffer.data() + request.buffer.size();
  return std::vector<uint8_t>(begin, end);
}

}  // namespace

// Only the length is checked. The 716 bytes of a 32-bit record are too few, so it gives null here,
// as does a thread without a record. The pointer refers into the context vector and is valid as
// long as that is neither changed nor destroyed.
const CONTEXT* ProcessReader::Thread::native_context() const {
  return context.size() >= sizeof(CONTEXT) ? reinterpret_cast<const CONTEXT*>(context.data())
                                           : nullptr;
}

// A native record is also long enough to pass this test, so the caller must know from the target's
// bitness that the record is a WOW64 one.
const WOW64_CONTEXT* ProcessReader::Thread::wow64_context() const {
  return context.size() >= sizeof(WOW64_CONTEXT)
             ? reinterpret_cast<const WOW64_CONTEXT*>(context.data())
             : nullptr;
}

// Must succeed before the other methods are used: process information and modules come from
// process_memory_, which is set up here. The handle is only stored, and no threads are read yet.
bool ProcessReader::Initialize(HANDLE process, ProcessSuspensionState suspension_state) {
  process_ = process;
  suspension_state_ = suspension_state;
  if (!process_memory_.Initialize(process)) return false;
  // This reader is 64-bit code, so any target that is not 64-bit is read across
  // bitness.
  cross_bitness_ = !GetProcessInfo().Is64Bit();
  return true;
}

const std::vector<ProcessReader::Thread>& ProcessReader::Threads() {
  if (threads_read_) return threads_;
  // Set before the read, so a failed enumeration is not repeated: later calls return the same
  // list, even if it is empty or partial.
  threads_read_ = true;
  if (GetProcessInfo().Is64Bit()) {
    ReadThreadData<process_types::Traits64>(false);
  } else {
    ReadThreadData<process_types::Traits32>(true);
  }
  return threads_;
}

// Finds the process in one system-wide query, then handles its threads one by one: open, read
// registers, locate TEB and stack, fetch the name, append. A failure up to and including the
// register read drops the thread; a later one leaves only the fields concerned at their defaults.
template <class Traits>
void ProcessReader::ReadThreadData(bool is_64_reading_32) {
  const std::vector<uint8_t> buffer = QuerySystemProcessInformation();
  if (buffer.empty()) return;
  const uint32_t process_id = GetProcessId(process_);
  size_t thread_count = 0;
  const NtSystemProcessInformation* process = FindProcess(buffer, process_id, &thread_count);
  if (!process) {
    LOG(ERROR) << "process " << process_id << " not found";
    return;
  }
  // The thread records follow directly behind the process entry's fixed part, and FindProcess has
  // limited thread_count to those inside the buffer.
  const auto* system_threads = reinterpret_cast<const NtSystemThreadInformation*>(process + 1);
  const bool suspended = suspension_state_ == ProcessSuspensionState::kSuspended;

  for (size_t i = 0; i < thread_count; ++i) {
    const NtSystemThreadInformation& system_thread = system_threads[i];
    Thread thread;
    thread.id = reinterpret_cast<uintptr_t>(system_thread.ClientId.UniqueThread);
    thread.priority = system_thread.Priority;
    thread.priority_class = NORMAL_PRIORITY_CLASS;

    NtObjectAttributes attributes = {};
    attributes.Length = sizeof(attributes);
    NtClientId client_id = system_thread.ClientId;
    HANDLE raw_thread = nullptr;
    NTSTATUS status = NtOpenThread(&raw_thread, kThreadAccess, &attributes, &client_id);
    if (!NtSuccess(status)) {
      LOG(ERROR) << "NtOpenThread: " << NtStatusText(status);
      continue;
    }
    base::win::ScopedHandle thread_handle(raw_thread);

    if (thread.id == GetCurrentThreadId() && process_id == GetCurrentProcessId()) {
      // A thread cannot suspend itself to read its own registers; it records them
      // where it stands.
      thread.context.resize(sizeof(CONTEXT));
      CaptureCallerContext(reinterpret_cast<CONTEXT*>(thread.context.data()));
      thread.suspend_count = 0;
    } else {
      ContextRequest request = PrepareContext(is_64_reading_32);
      if (!request.ok) continue;
      // The return value is the count before this call. It therefore leaves out the reader's own
      // suspension but includes one made by the caller.
      const DWORD previous = SuspendThread(thread_handle.get());
      if (previous == kSuspendFailed) {
        PLOG(ERROR) << "SuspendThread";
        continue;
      }
      if (suspended) {
        if (previous == 0) {
          LOG(WARNING) << "Thread " << thread.id
                       << " should be suspended, but previous_suspend_count is " << 0;
          thread.suspend_count = 0;
        } else {
          // Takes off the caller's suspension. A thread that had suspended itself twice shows a
          // previous count of 3 in a held process and is reported with 2. The branch for 0 avoids
          // wrapping the unsigned count.
          thread.suspend_count = previous - 1;
        }
      } else {
        thread.suspend_count = previous;
      }
      const bool have_context = GetContext(thread_handle.get(), &request);
      // The thread is resumed before have_context is looked at, so a failed register read does not
      // leave it suspended.
      const bool resumed = ResumeThread(thread_handle.get()) != kSuspendFailed;
      if (!resumed) PLOG(ERROR) << "ResumeThread";
      if (!have_context || !resumed) continue;
      thread.context = TakeContext(request);
    }

    NtThreadBasicInformation basic = {};
    ULONG returned = 0;
    status = NtQueryInformationThread(thread_handle.get(), kThreadBasicInformation, &basic,
                                      sizeof(basic), &returned);
    // From here on errors no longer drop the thread. Without basic information its TEB and stack
    // fields remain 0, but registers and suspend count are kept.
    if (!NtSuccess(status)) {
      LOG(ERROR) << "NtQueryInformationThread: " << NtStatusText(status);
    } else {
      // The native TEB comes first; a WOW64 thread's 32-bit TEB is named by the
      // first field of the native one's NT_TIB.
      process_types::NT_TIB<process_types::Traits64> tib64 = {};
      const uint64_t teb64 = reinterpret_cast<uintptr_t>(basic.TebBaseAddress);
      if (process_memory_.Read(teb64, process_types::kReadSize<decltype(tib64)>, &tib64)) {
        uint64_t teb = teb64;
        uint64_t base = tib64.StackBase;
        uint64_t limit = tib64.StackLimit;
        bool ok = true;
        if (is_64_reading_32) {
          process_types::NT_TIB<process_types::Traits32> tib32 = {};
          teb = tib64.ExceptionList;
          ok = process_memory_.Read(teb, process_types::kReadSize<decltype(tib32)>, &tib32);
          base = tib32.StackBase;
          limit = tib32.StackLimit;
        }
        if (ok) {
          thread.teb_address = teb;
          thread.teb_size = process_types::TEB<Traits>::kSize;
          // Stacks grow downward, so StackBase is the upper end and must not lie below StackLimit.
          // Otherwise base - limit would wrap to a huge unsigned size; the address is kept and the
          // size set to 0.
          if (base < limit) {
            LOG(ERROR) << "invalid stack range: " << base << " - " << limit;
            thread.stack_region_address = limit;
            thread.stack_region_size = 0;
          } else {
            thread.stack_region_address = limit;
            thread.stack_region_size = base - limit;
          }
        }
      }
    }

    if (GetThreadDescriptionFunction get_description = GetGetThreadDescription()) {
      wchar_t* description = nullptr;
      HRESULT hr = get_description(thread_handle.get(), &description);
      // Takes ownership before the result is checked, so the string is released on either path.
      // The name is copied out as UTF-8 first.
      base::win::ScopedLocalMemory<wchar_t> owned_description(description);
      if (SUCCEEDED(hr)) {
        if (description) thread.name = WideToUTF8(description);
      } else {
        LOG(WARNING) << "GetThreadDescription: "
                     << logging::ErrorCodeText(static_cast<uint32_t>(hr));
      }
    }

    threads_.push_back(std::move(thread));
  }
}

bool ProcessReader::StartTime(SnapshotTime* start_time) const {
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(process_, &creation, &exit, &kernel, &user)) {
    PLOG(ERROR) << "GetProcessTimes";
    return false;
  }
  *start_time = FiletimeToTimeSinceEpoch(creation);
  return true;
}

// The system's kernel time is returned as system_time. Both outputs are written only after the
// query has succeeded, so on failure they keep the caller's values.
bool ProcessReader::CPUTimes(SnapshotTime* user_time, SnapshotTime* system_time) const {
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(process_, &creation, &exit, &kernel, &user)) {
    PLOG(ERROR) << "GetProcessTimes";
    return false;
  }
  *user_time = FiletimeToDuration(user);
  *system_time = FiletimeToDuration(kernel);
  return true;
}

// Calls Threads() first, so it also works when nothing has been enumerated yet, then changes the
// cached records in place. A second call would take off one more from each count above 0, so it
// belongs once in a capture.
void ProcessReader::AdjustSuspendCounts(uint64_t exclude_thread_id) {
  Threads();
  for (Thread& thread : threads_) {
    if (thread.id == exclude_thread_id) continue;
    // A count that is already 0 stays 0: the thread was not suspended by the client
    // after all (it may have been created after the client's suspension round).
    if (thread.suspend_count > 0) --thread.suspend_count;
  }
}

}  // namespace faultbay
