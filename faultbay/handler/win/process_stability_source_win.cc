// The process stability report of a crash: figures from the system's process and
// performance queries, serialised with the lite protocol-buffer runtime.
#include "faultbay/handler/win/process_stability_source_win.h"

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/handler/buffer_extension_stream_data_source.h"
#include "faultbay/handler/stability_report.pb.h"
#include "faultbay/snapshot/exception_snapshot.h"
#include "faultbay/snapshot/process_snapshot.h"

#include <psapi.h>

namespace faultbay {

namespace {

// Sizes of the records as the system defines them for 64-bit processes; the queries
// are told these sizes and fail for anything else.
static_assert(sizeof(PERFORMANCE_INFORMATION) == 104);
// The 80 bytes are two 32-bit fields, cb and PageFaultCount, followed by nine 8-byte sizes. A
// 32-bit build, where those sizes shrink to 4 bytes, stops here instead of failing at run time.
static_assert(sizeof(PROCESS_MEMORY_COUNTERS_EX) == 80);

// PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ.
constexpr DWORD kProcessAccess = 0x1010;

// Shifting right by 12 turns bytes into whole pages and rounds down: 0x5000 bytes give 5 pages,
// 4095 bytes give 0.
constexpr int kPageShift = 12;  // 4096-byte pages

// Clamps to 4294967295, because a plain cast would keep only the low 32 bits and turn 0x100000001
// into 1. The template argument of std::min is spelled out because the two operands differ in
// type.
uint32_t Saturate(uint64_t value) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

ProcessStabilitySource::ProcessStabilitySource() = default;
ProcessStabilitySource::~ProcessStabilitySource() = default;

// static
void ProcessStabilitySource::FillReport(const ProcessSnapshot* process_snapshot,
                                        stability_report::StabilityReport* report) {
  PERFORMANCE_INFORMATION performance = {};
  performance.cb = sizeof(performance);
  if (K32GetPerformanceInfo(&performance, sizeof(performance))) {
    // CommitLimit and CommitTotal are counted in pages already.
    auto* system = report->mutable_system_memory_state()->mutable_windows();
    system->set_commit_limit(Saturate(performance.CommitLimit));
    // The comparison guards an unsigned subtraction that would otherwise wrap to a huge number. A
    // limit of 1000 pages with 400 committed gives 600; a total at or above the limit gives 0.
    system->set_commit_available(Saturate(
        performance.CommitLimit > performance.CommitTotal
            ? performance.CommitLimit - performance.CommitTotal
            : 0));
    system->set_handles_in_system(performance.HandleCount);
  } else {
    PLOG(WARNING) << "GetPerformanceInfo";
  }

  // The process entry is added before the process is opened, so its id and any failed allocation
  // size stay in the report when the early return below is taken.
  stability_report::ProcessState* process = report->add_process_states();
  const uint32_t process_id = process_snapshot->ProcessID();
  process->set_process_id(process_id);

  const ExceptionSnapshot* exception = process_snapshot->Exception();
  // A snapshot may have no exception, and the exception may have no parameters; both are tested
  // before Codes()[0] is read, and the field stays unset in either case.
  if (exception && exception->Exception() == kOutOfMemoryExceptionCode &&
      !exception->Codes().empty()) {
    // This figure stays in bytes, unlike the page counts below, so a request of 4 GiB or more is
    // recorded as 4294967295.
    process->mutable_memory_state()->mutable_windows()->set_failed_alloc_bytes(
        Saturate(exception->Codes()[0]));
  }

  // The scoped handle closes the process handle on every way out of the function.
  base::win::ScopedHandle handle(OpenProcess(kProcessAccess, FALSE, process_id));
  if (!handle.is_valid()) {
    PLOG(WARNING) << "OpenProcess";
    return;
  }
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof(counters);
  // The call is declared for the shorter base record. The size passed with it tells the system
  // that the extended one, which ends in PrivateUsage, is to be filled.
  if (K32GetProcessMemoryInfo(handle.get(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters))) {
    // This is the same submessage that may already hold failed_alloc_bytes; the mutable accessors
    // return the existing one, so that value is kept.
    auto* memory = process->mutable_memory_state()->mutable_windows();
    memory->set_private_pages(Saturate(counters.PrivateUsage >> kPageShift));
    memory->set_peak_working_set(Saturate(counters.PeakWorkingSetSize >> kPageShift));
    memory->set_peak_pagefile(Saturate(counters.PeakPagefileUsage >> kPageShift));
  } else {
    PLOG(WARNING) << "GetProcessMemoryInfo";
  }
  DWORD handle_count = 0;
  // Asked for separately from the memory counters, so a failure of one query does not lose the
  // other's figures.
  if (GetProcessHandleCount(handle.get(), &handle_count)) {
    process->mutable_file_system_state()->mutable_windows()->set_handle_count(handle_count);
  } else {
    PLOG(WARNING) << "GetProcessHandleCount";
  }
}

std::unique_ptr<MinidumpUserExtensionStreamDataSource> ProcessStabilitySource::MakeStreamData(
    const ProcessSnapshot* process_snapshot) {
  stability_report::StabilityReport report;
  FillReport(process_snapshot, &report);
  std::string body;
  if (!report.SerializeToString(&body)) {
    LOG(ERROR) << "SerializeToString";
    // A failed serialisation can leave part of the message in the string. Clearing it makes the
    // stream empty rather than truncated.
    body.clear();
  }
  return std::make_unique<BufferExtensionStreamDataSource>(kStabilityReportStreamType,
                                                           std::move(body));
}

}  // namespace faultbay
