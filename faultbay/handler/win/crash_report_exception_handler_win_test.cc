// The capture pipeline end to end: a real client registers with an in-process server
// whose delegate is the pipeline, crashes, and leaves a report in a real database.
#include "faultbay/handler/win/crash_report_exception_handler_win.h"

#include <string.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/statistics_recorder.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_find_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/settings.h"
#include "faultbay/handler/buffer_extension_stream_data_source.h"
#include "faultbay/handler/handler_metrics.h"
#include "faultbay/handler/stability_report.pb.h"
#include "faultbay/handler/win/process_stability_source_win.h"
#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/minidump/minidump_file_writer.h"
#include "faultbay/minidump/test/capture_server_win.h"
#include "faultbay/minidump/test/crashing_client_win.h"
#include "faultbay/minidump/test/minidump_file_view.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "faultbay/snapshot/client_memory_limits.h"
#include "faultbay/util/string_file.h"
#include "faultbay/util/win/capture_phase_timer_win.h"
#include "gtest/gtest.h"
#include "test/child_process.h"

#include <dbghelp.h>
#include <psapi.h>

namespace faultbay {
namespace {

using test::MinidumpFileView;

constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kTestStreamType = 0x4B6B7777;

// Counts of one histogram sample, 0 when the histogram does not exist yet.
int64_t HistogramCount(const char* name, int32_t sample) {
  base::HistogramBase* histogram = base::HistogramRegistry::FindHistogram(name);
  return histogram ? histogram->SnapshotSamples().GetCount(sample) : 0;
}

// The histograms the pipeline records, read before and after one capture.
struct CaptureCounts {
  int64_t started = 0;
  int64_t finished = 0;
  int64_t result = 0;
  int64_t code = 0;

  static CaptureCounts Read(CaptureResult result, uint32_t code) {
    CaptureCounts counts;
    counts.started = HistogramCount(kExceptionEncounteredHistogram, 0);
    counts.finished = HistogramCount(kExceptionEncounteredHistogram, 1);
    counts.result = HistogramCount(kExceptionCaptureResultHistogram, static_cast<int32_t>(result));
    counts.code = HistogramCount(kExceptionCodeHistogram, static_cast<int32_t>(code));
    return counts;
  }
};

bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// PrivateUsage and the process handle count are filled by Windows; Wine 8 answers both
// queries with success and 0 (its process information calls leave them unset), so
// there the fields are only required to be present.
void ExpectPrivatePagesAndHandles(const stability_report::ProcessState& process) {
  ASSERT_TRUE(process.memory_state().windows().has_private_pages());
  ASSERT_TRUE(process.file_system_state().windows().has_handle_count());
  if (RunningUnderWine()) {
    testing::Test::RecordProperty("wine_private_pages", process.memory_state().windows().private_pages());
    testing::Test::RecordProperty("wine_handle_count", process.file_system_state().windows().handle_count());
    return;
  }
  EXPECT_GT(process.memory_state().windows().private_pages(), 0u);
  EXPECT_GT(process.file_system_state().windows().handle_count(), 0u);
}

// The one pending report's dump, or nothing.
std::optional<std::string> OnlyReportDump(CrashReportDatabase* database) {
  std::vector<ReportRecord> reports;
  if (database->ListPendingReports(&reports) != DatabaseStatus::kOk || reports.size() != 1) {
    return std::nullopt;
  }
  std::optional<std::string> dump = kestrel_test::ReadFileBytes(reports[0].file_path);
  // For the lldb check (hostile_dump_lldb_check.sh): keep a copy where asked.
  if (dump) {
    wchar_t keep[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"FAULTBAY_CAPTURE_KEEP_DUMP", keep, MAX_PATH) > 0) {
      EXPECT_TRUE(kestrel_test::WriteFileBytes(keep, *dump));
    }
  }
  return dump;
}

// A stream as dbghelp finds it in `dump`: its bytes, or nothing when it is absent.
std::optional<std::string> DbghelpStream(const std::string& dump, uint32_t type) {
  MINIDUMP_DIRECTORY* directory = nullptr;
  void* stream = nullptr;
  ULONG size = 0;
  if (!MiniDumpReadDumpStream(const_cast<char*>(dump.data()), type, &directory, &stream,
                              &size)) {
    return std::nullopt;
  }
  return std::string(static_cast<const char*>(stream), size);
}

// The memory list as dbghelp reads it.
std::vector<MINIDUMP_MEMORY_DESCRIPTOR> DbghelpMemoryList(const std::string& dump) {
  std::optional<std::string> list = DbghelpStream(dump, MemoryListStream);
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> result;
  if (!list || list->size() < 4) return result;
  const auto* header = reinterpret_cast<const MINIDUMP_MEMORY_LIST*>(list->data());
  const size_t count = std::min<size_t>(header->NumberOfMemoryRanges,
                                        (list->size() - 4) / sizeof(MINIDUMP_MEMORY_DESCRIPTOR));
  result.assign(header->MemoryRanges, header->MemoryRanges + count);
  return result;
}

uint64_t PagefileUsage(bool peak) {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
  return peak ? counters.PeakPagefileUsage : counters.PagefileUsage;
}

// A source that always adds a small stream of its own type.
class FixedSource final : public UserStreamDataSource {
 public:
  FixedSource(uint32_t type, std::string body) : type_(type), body_(std::move(body)) {}
  std::unique_ptr<MinidumpUserExtensionStreamDataSource> MakeStreamData(
      const ProcessSnapshot*) override {
    ++calls;
    return std::make_unique<BufferExtensionStreamDataSource>(type_, body_);
  }
  int calls = 0;

 private:
  uint32_t type_;
  std::string body_;
};

class CrashReportExceptionHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    database_path_ = temp_.path() + L"\\db";
    database_ = CrashReportDatabase::Create(database_path_, /*may_create=*/true);
    ASSERT_TRUE(database_);
    // The handler's log goes to a file the tests read.
    log_path_ = temp_.path() + L"\\handler.log";
    logging::LoggingSettings settings;
    settings.destinations = logging::LOG_TO_FILE | logging::LOG_TO_STDERR;
    settings.log_file_path = log_path_;
    ASSERT_TRUE(logging::ConfigureLogging(settings));

    sources_.push_back(std::make_unique<ProcessStabilitySource>());
    auto fixed = std::make_unique<FixedSource>(kTestStreamType, "extra");
    fixed_source_ = fixed.get();
    sources_.push_back(std::move(fixed));
    annotations_ = {{"prod", "Kestrel"}, {"ver", "156.0.0.22"}, {"channel", "beta"}};
  }

  void TearDown() override {
    // Hand the log back to stderr and a sink that owns nothing in the temporary
    // directory, so that the directory can go.
    logging::LoggingSettings settings;
    settings.destinations = logging::LOG_TO_FILE | logging::LOG_TO_STDERR;
    settings.log_file = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    (void)logging::ConfigureLogging(settings);
  }

  // Runs one crash of a client started with `client_args` through the pipeline;
  // returns the client's exit code.
  [[nodiscard]] std::optional<uint32_t> CaptureCrash(const std::vector<std::wstring>& client_args) {
    CrashReportExceptionHandler handler(database_.get(), /*upload_thread=*/nullptr,
                                        &annotations_, &attachments_, &sources_);
    test::CaptureServer server(&handler);
    if (!server.Start()) return std::nullopt;
    auto child = test::SpawnCrashingClient(server.pipe_name(), client_args);
    if (!child) return std::nullopt;
    client_pid_ = child->pid();
    return child->WaitForExit(60000);
  }

  std::vector<ReportRecord> PendingReports() {
    std::vector<ReportRecord> reports;
    EXPECT_EQ(database_->ListPendingReports(&reports), DatabaseStatus::kOk);
    return reports;
  }

  std::string Log() { return kestrel_test::ReadFileBytes(log_path_).value_or(""); }

  kestrel_test::ScopedTempDir temp_;
  std::wstring database_path_;
  std::unique_ptr<CrashReportDatabase> database_;
  std::wstring log_path_;
  std::map<std::string, std::string> annotations_;
  std::vector<std::wstring> attachments_;
  UserStreamDataSources sources_;
  FixedSource* fixed_source_ = nullptr;
  uint32_t client_pid_ = 0;
};

TEST_F(CrashReportExceptionHandlerTest, CrashBecomesACommittedReport) {
  const std::wstring attachment = temp_.path() + L"\\crash-log_1.txt";
  std::string attachment_bytes;
  for (int i = 0; i < 3000; ++i) attachment_bytes += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(kestrel_test::WriteFileBytes(attachment, attachment_bytes));
  attachments_ = {attachment, temp_.path() + L"\\missing.txt"};

  const CaptureCounts before = CaptureCounts::Read(CaptureResult::kCaptured, kAccessViolation);
  std::optional<uint32_t> exit_code =
      CaptureCrash({L"--threads=2", L"--annotation=ptype=renderer"});
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, kAccessViolation);

  // The histograms of one successful capture.
  const CaptureCounts after = CaptureCounts::Read(CaptureResult::kCaptured, kAccessViolation);
  EXPECT_EQ(after.started - before.started, 1);
  EXPECT_EQ(after.finished - before.finished, 1);
  EXPECT_EQ(after.result - before.result, 1);
  EXPECT_EQ(after.code - before.code, 1);

  // One committed report, with its dump.
  std::vector<ReportRecord> reports = PendingReports();
  ASSERT_EQ(reports.size(), 1u);
  std::optional<std::string> dump = kestrel_test::ReadFileBytes(reports[0].file_path);
  ASSERT_TRUE(dump);
  MinidumpFileView view(*dump);
  ASSERT_TRUE(view.Header());
  EXPECT_EQ(view.Header()->Signature, 0x504D444Du);

  const auto* exception = view.Stream<MinidumpExceptionStream>(6);
  ASSERT_TRUE(exception);
  EXPECT_EQ(exception->ExceptionRecord.ExceptionCode, kAccessViolation);

  // The report's identity and the handler's annotations.
  const auto* info = view.Stream<MinidumpFaultbayInfo>(kMinidumpStreamTypeFaultbayInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(memcmp(info->report_id, &reports[0].uuid, 16), 0);
  UUID client_id;
  ASSERT_TRUE(database_->GetSettingsObject()->ClientId(&client_id));
  EXPECT_FALSE(client_id.IsZero());
  EXPECT_EQ(memcmp(info->client_id, &client_id, 16), 0);
  auto process_annotations = view.DictionaryAt(info->simple_dictionary);
  ASSERT_TRUE(process_annotations);
  EXPECT_EQ(*process_annotations,
            (std::vector<std::pair<std::string, std::string>>{
                {"channel", "beta"}, {"prod", "Kestrel"}, {"ver", "156.0.0.22"}}));
  // The client's own annotation, from its module's info record.
  bool found_module_annotation = false;
  const auto* links = view.At<MinidumpModuleFaultbayInfoLink>(info->module_list.Rva + 4);
  const auto* link_count = view.At<uint32_t>(info->module_list.Rva);
  ASSERT_TRUE(links && link_count);
  for (uint32_t i = 0; i < *link_count; ++i) {
    const auto* module_info = view.At<MinidumpModuleFaultbayInfo>(links[i].location.Rva);
    ASSERT_TRUE(module_info);
    auto simple = view.DictionaryAt(module_info->simple_dictionary);
    if (simple && *simple == std::vector<std::pair<std::string, std::string>>{
                                 {"ptype", "renderer"}}) {
      found_module_annotation = true;
    }
  }
  EXPECT_TRUE(found_module_annotation);

  // The extension streams, in source order after the memory list.
  std::vector<uint32_t> types = view.StreamTypes();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[types.size() - 3], 5u);
  EXPECT_EQ(types[types.size() - 2], kStabilityReportStreamType);
  EXPECT_EQ(types[types.size() - 1], kTestStreamType);
  EXPECT_EQ(view.BytesAt(*view.StreamLocation(kTestStreamType)), "extra");

  // The stability report parses back.
  std::optional<std::string> body = view.BytesAt(*view.StreamLocation(kStabilityReportStreamType));
  ASSERT_TRUE(body);
  stability_report::StabilityReport report;
  ASSERT_TRUE(report.ParseFromString(*body));
  ASSERT_EQ(report.process_states_size(), 1);
  const stability_report::ProcessState& process = report.process_states(0);
  EXPECT_EQ(process.process_id(), client_pid_);
  ExpectPrivatePagesAndHandles(process);
  EXPECT_GT(process.memory_state().windows().peak_working_set(), 0u);
  EXPECT_GT(process.memory_state().windows().peak_pagefile(), 0u);
  EXPECT_FALSE(process.memory_state().windows().has_failed_alloc_bytes());
  EXPECT_FALSE(process.file_system_state().has_posix_file_system_state());
  EXPECT_GT(report.system_memory_state().windows().commit_limit(), 0u);
  EXPECT_LE(report.system_memory_state().windows().commit_available(),
            report.system_memory_state().windows().commit_limit());
  EXPECT_GT(report.system_memory_state().windows().handles_in_system(), 0u);

  // The attachment was copied whole; the missing one was skipped.
  std::optional<std::string> copied = kestrel_test::ReadFileBytes(
      database_path_ + L"\\attachments\\" + reports[0].uuid.ToWString() + L"\\crash-log_1.txt");
  ASSERT_TRUE(copied);
  EXPECT_TRUE(*copied == attachment_bytes);
  const std::string log = Log();
  EXPECT_NE(log.find("attachment " + WideToUTF8(temp_.path()) +
                     "\\missing.txt couldn't be opened, skipping"),
            std::string::npos)
      << log;
}

// What the phase observer saw, in the order it saw it.
struct SeenPhase {
  CapturePhase phase;
  int64_t start;
  int64_t end;
};
std::vector<SeenPhase>* g_seen_phases = nullptr;

void RecordSeenPhase(CapturePhase phase, int64_t start, int64_t end) {
  if (g_seen_phases) g_seen_phases->push_back({phase, start, end});
}

// A capture reports each of its phases to the benchmarks' observer: the request first,
// then suspension, the snapshot's parts, the report's creation, the writing (with the
// handle list inside it), the commit and the resume, one after the other.
TEST_F(CrashReportExceptionHandlerTest, CapturePhasesAreReportedInOrder) {
  std::vector<SeenPhase> seen;
  g_seen_phases = &seen;
  SetCapturePhaseObserverForTesting(&RecordSeenPhase);
  std::optional<uint32_t> exit_code = CaptureCrash({L"--threads=2"});
  SetCapturePhaseObserverForTesting(nullptr);
  g_seen_phases = nullptr;
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, kAccessViolation);
  ASSERT_EQ(PendingReports().size(), 1u);

  // The snapshot reports the memory map and the modules twice (the reader's walk and
  // the copy into the snapshot; the loader data and what the modules declare).
  const std::vector<CapturePhase> expected = {
      CapturePhase::kStarted,     CapturePhase::kSuspension,       CapturePhase::kMemoryMap,
      CapturePhase::kModules,     CapturePhase::kThreadsAndStacks, CapturePhase::kMemoryMap,
      CapturePhase::kModules,     CapturePhase::kReportCreation,   CapturePhase::kHandles,
      CapturePhase::kWriting,     CapturePhase::kCommit,           CapturePhase::kResume};
  std::vector<CapturePhase> phases;
  for (const SeenPhase& p : seen) phases.push_back(p.phase);
  ASSERT_EQ(phases, expected);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(CapturePhaseName(seen[i].phase));
    EXPECT_LE(seen[i].start, seen[i].end);
    if (i == 0) continue;
    // The handle list is read while the writer tree is built, inside the writing.
    if (seen[i].phase == CapturePhase::kHandles) {
      EXPECT_GE(seen[i].start, seen[i - 1].end);
      EXPECT_LE(seen[i].end, seen[i + 1].end);
      EXPECT_GE(seen[i].start, seen[i + 1].start);
      continue;
    }
    const SeenPhase& before =
        seen[i - 1].phase == CapturePhase::kHandles ? seen[i - 2] : seen[i - 1];
    EXPECT_GE(seen[i].start, before.end) << "after " << CapturePhaseName(before.phase);
  }
}

TEST_F(CrashReportExceptionHandlerTest, SnapshotFailureTerminatesWith0xFFFF7002) {
  const CaptureCounts before =
      CaptureCounts::Read(CaptureResult::kSnapshotFailed, kAccessViolation);
  std::optional<uint32_t> exit_code = CaptureCrash({L"--mode=bad-handoff"});
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, 0xFFFF7002u);
  const CaptureCounts after =
      CaptureCounts::Read(CaptureResult::kSnapshotFailed, kAccessViolation);
  EXPECT_EQ(after.started - before.started, 1);
  EXPECT_EQ(after.finished - before.finished, 1);
  EXPECT_EQ(after.result - before.result, 1);
  // No exception code without a snapshot.
  EXPECT_EQ(after.code - before.code, 0);
  EXPECT_TRUE(PendingReports().empty());
  EXPECT_EQ(fixed_source_->calls, 0);
}

TEST_F(CrashReportExceptionHandlerTest, DisabledByTheClientMakesNoReport) {
  const CaptureCounts before = CaptureCounts::Read(CaptureResult::kCaptured, kAccessViolation);
  std::optional<uint32_t> exit_code = CaptureCrash({L"--mode=disabled"});
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, kAccessViolation);
  const CaptureCounts after = CaptureCounts::Read(CaptureResult::kCaptured, kAccessViolation);
  EXPECT_EQ(after.finished - before.finished, 1);
  EXPECT_EQ(after.result - before.result, 1);
  EXPECT_EQ(after.code - before.code, 1);
  EXPECT_TRUE(PendingReports().empty());
  std::vector<ReportRecord> completed;
  ASSERT_EQ(database_->ListCompletedReports(&completed), DatabaseStatus::kOk);
  EXPECT_TRUE(completed.empty());
  EXPECT_EQ(fixed_source_->calls, 0);
}

TEST_F(CrashReportExceptionHandlerTest, DatabaseFailures) {
  struct Case {
    const char* name;
    // What is put in the way: the reports directory or the metadata file.
    const wchar_t* blocked;
    CaptureResult result;
    const char* message;
  } const kCases[] = {
      {"new report", L"reports", CaptureResult::kPrepareReportFailed,
       "PrepareNewCrashReport failed"},
      {"commit", L"metadata", CaptureResult::kCommitReportFailed,
       "FinishedWritingCrashReport failed"},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    kestrel_test::ScopedTempDir temp;
    ASSERT_TRUE(temp.ok());
    const std::wstring path = temp.path() + L"\\db";
    database_ = CrashReportDatabase::Create(path, /*may_create=*/true);
    ASSERT_TRUE(database_);
    const std::wstring blocked = path + L"\\" + test_case.blocked;
    if (std::wstring(test_case.blocked) == L"reports") {
      // A file where the directory was: no dump file can be created in it.
      ASSERT_TRUE(RemoveDirectoryW(blocked.c_str()));
      ASSERT_TRUE(kestrel_test::WriteFileBytes(blocked, "not a directory"));
    } else {
      // A directory where the metadata file goes: the commit cannot open it.
      ASSERT_TRUE(CreateDirectoryW(blocked.c_str(), nullptr));
    }

    const CaptureCounts before = CaptureCounts::Read(test_case.result, kAccessViolation);
    std::optional<uint32_t> exit_code = CaptureCrash({});
    ASSERT_TRUE(exit_code);
    // The client still ends with its own exception code.
    EXPECT_EQ(*exit_code, kAccessViolation);
    const CaptureCounts after = CaptureCounts::Read(test_case.result, kAccessViolation);
    EXPECT_EQ(after.result - before.result, 1);
    EXPECT_EQ(after.finished - before.finished, 1);
    EXPECT_NE(Log().find(test_case.message), std::string::npos) << Log();

    if (std::wstring(test_case.blocked) == L"metadata") {
      // The draft's dump was removed with it.
      WIN32_FIND_DATAW data;
      base::win::ScopedFindHandle find(
          FindFirstFileW((path + L"\\reports\\*.dmp").c_str(), &data));
      EXPECT_FALSE(find.is_valid());
    }
    database_.reset();
  }
}

TEST_F(CrashReportExceptionHandlerTest, OutOfMemoryCrashRecordsTheFailedAllocation) {
  std::optional<uint32_t> exit_code =
      CaptureCrash({L"--mode=oom", L"--oom-size=0x100000000"});
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, kOutOfMemoryExceptionCode);
  std::vector<ReportRecord> reports = PendingReports();
  ASSERT_EQ(reports.size(), 1u);
  std::optional<std::string> dump = kestrel_test::ReadFileBytes(reports[0].file_path);
  ASSERT_TRUE(dump);
  MinidumpFileView view(*dump);
  auto location = view.StreamLocation(kStabilityReportStreamType);
  ASSERT_TRUE(location);
  stability_report::StabilityReport report;
  ASSERT_TRUE(report.ParseFromString(*view.BytesAt(*location)));
  ASSERT_EQ(report.process_states_size(), 1);
  EXPECT_EQ(report.process_states(0).memory_state().windows().failed_alloc_bytes(),
            0xFFFFFFFFu);
}

// A client whose info record names a 4 GiB user stream and a 5 GiB extra range (both
// readable) still gets its report: the stream is left out, the range cut to
// kMaxExtraRangeSize, the small stream beside them kept, and the handler (this
// process) grows by no more than kMaxCaptureMemoryGrowth while it captures.
TEST_F(CrashReportExceptionHandlerTest, HostileSizesAreBoundedAndTheReportCommitted) {
  const uint64_t before = PagefileUsage(false);
  std::optional<uint32_t> exit_code = CaptureCrash({L"--hostile-sizes"});
  const uint64_t growth = PagefileUsage(true) - before;
  RecordProperty("handler_growth_bytes", std::to_string(growth));
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, kAccessViolation);
  EXPECT_LE(growth, kMaxCaptureMemoryGrowth);

  std::optional<std::string> dump = OnlyReportDump(database_.get());
  ASSERT_TRUE(dump);
  EXPECT_FALSE(DbghelpStream(*dump, test::kHostileHugeStreamType));
  std::optional<std::string> small = DbghelpStream(*dump, test::kHostileSmallStreamType);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, std::string("a stream of ordinary size", 26));
  std::optional<std::string> exception = DbghelpStream(*dump, ExceptionStream);
  ASSERT_TRUE(exception);

  // The range is there with its first kMaxExtraRangeSize bytes.
  bool found = false;
  for (const MINIDUMP_MEMORY_DESCRIPTOR& descriptor : DbghelpMemoryList(*dump)) {
    if (descriptor.Memory.DataSize != kMaxExtraRangeSize) continue;
    ASSERT_LE(uint64_t{descriptor.Memory.Rva} + descriptor.Memory.DataSize, dump->size());
    EXPECT_EQ(dump->substr(descriptor.Memory.Rva, 4096), std::string(4096, 'H'));
    EXPECT_EQ(dump->substr(descriptor.Memory.Rva + 4096, 16), std::string(16, '\0'));
    found = true;
  }
  EXPECT_TRUE(found);
  const std::string log = Log();
  EXPECT_NE(log.find("left out: larger than the limit of 4194304 bytes"), std::string::npos)
      << log;
  EXPECT_NE(log.find("cut to its first 33554432 bytes"), std::string::npos) << log;
}

// More extra ranges than one dump's budget pays for: the first ones fill the budget,
// the others are left out with a log line, and the report is still committed.
TEST_F(CrashReportExceptionHandlerTest, ExtraRangesBeyondTheDumpBudgetAreLeftOut) {
  std::optional<uint32_t> exit_code = CaptureCrash({L"--many-ranges"});
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, kAccessViolation);
  std::optional<std::string> dump = OnlyReportDump(database_.get());
  ASSERT_TRUE(dump);
  uint64_t kept = 0;
  for (const MINIDUMP_MEMORY_DESCRIPTOR& descriptor : DbghelpMemoryList(*dump)) {
    ASSERT_LE(uint64_t{descriptor.Memory.Rva} + descriptor.Memory.DataSize, dump->size());
    if (descriptor.Memory.DataSize >= test::kManyRangesSize &&
        dump->compare(descriptor.Memory.Rva, 4096, std::string(4096, 'M')) == 0) {
      kept += descriptor.Memory.DataSize;
    }
  }
  constexpr uint64_t kFit = kMaxClientDeclaredBytes / test::kManyRangesSize;
  static_assert(kFit < test::kManyRangesCount);
  EXPECT_EQ(kept, kFit * test::kManyRangesSize);
  const std::string log = Log();
  size_t left_out = 0;
  for (size_t at = log.find("of client-declared memory is spent"); at != std::string::npos;
       at = log.find("of client-declared memory is spent", at + 1)) {
    ++left_out;
  }
  EXPECT_EQ(left_out, test::kManyRangesCount - kFit) << log;
}

// Module streams of the standard types and of the handler's own types are dropped;
// the handler's streams are the ones in the file, and a module stream of the type of
// a handler source gives way to that source.
TEST_F(CrashReportExceptionHandlerTest, ForgedStreamTypesAreDropped) {
  std::optional<uint32_t> exit_code = CaptureCrash({L"--forged-streams"});
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, kAccessViolation);
  std::optional<std::string> dump = OnlyReportDump(database_.get());
  ASSERT_TRUE(dump);
  const std::string forged("a stream of ordinary size", 26);
  const std::string log = Log();
  for (uint32_t type : test::kForgedStreamTypes) {
    SCOPED_TRACE(type);
    std::optional<std::string> body = DbghelpStream(*dump, type);
    // Present only as the handler wrote it.
    if (body) {
      EXPECT_NE(*body, forged);
    }
    if (type != kTestStreamType) {
      EXPECT_NE(log.find("discarding duplicate stream of type " + std::to_string(type) +
                         " from module "),
                std::string::npos)
          << log;
    }
  }
  EXPECT_EQ(DbghelpStream(*dump, kTestStreamType), "extra");
  EXPECT_NE(log.find("module stream of type " + std::to_string(kTestStreamType) +
                     " replaced by the handler's stream"),
            std::string::npos)
      << log;
  std::optional<std::string> stability = DbghelpStream(*dump, kStabilityReportStreamType);
  ASSERT_TRUE(stability);
  stability_report::StabilityReport report;
  EXPECT_TRUE(report.ParseFromString(*stability));
  EXPECT_EQ(report.process_states(0).process_id(), client_pid_);
  EXPECT_FALSE(DbghelpMemoryList(*dump).empty());
  // The module's stream of its own type stays.
  EXPECT_EQ(DbghelpStream(*dump, test::kHostileSmallStreamType), forged);
}

// A client that broke its own process parameters and loader data before crashing
// gets a report with what could be read, and the log names what was missing.
TEST_F(CrashReportExceptionHandlerTest, DamagedProcessRecordsStillGiveAReport) {
  struct Case {
    const wchar_t* damage;
    std::vector<const char*> messages;
  } const kCases[] = {
      {L"parameters", {"process parameters unreadable: no command line",
                       "ReadMemory RTL_USER_PROCESS_PARAMETERS"}},
      {L"loader", {"loader data unreadable: no module list", "modules found in the memory map",
                   "ReadMemory PEB_LDR_DATA"}},
      {L"both", {"process parameters unreadable: no command line",
                 "loader data unreadable: no module list", "modules found in the memory map"}},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(WideToUTF8(test_case.damage));
    kestrel_test::ScopedTempDir temp;
    ASSERT_TRUE(temp.ok());
    database_ = CrashReportDatabase::Create(temp.path() + L"\\db", /*may_create=*/true);
    ASSERT_TRUE(database_);
    std::optional<uint32_t> exit_code =
        CaptureCrash({std::wstring(L"--damage-peb=") + test_case.damage, L"--threads=3"});
    ASSERT_TRUE(exit_code);
    EXPECT_EQ(*exit_code, kAccessViolation);
    std::optional<std::string> dump = OnlyReportDump(database_.get());
    ASSERT_TRUE(dump);
    MinidumpFileView view(*dump);
    const auto* exception = view.Stream<MinidumpExceptionStream>(6);
    ASSERT_TRUE(exception);
    EXPECT_EQ(exception->ExceptionRecord.ExceptionCode, kAccessViolation);
    std::optional<std::string> threads = DbghelpStream(*dump, ThreadListStream);
    ASSERT_TRUE(threads);
    EXPECT_EQ(reinterpret_cast<const MINIDUMP_THREAD_LIST*>(threads->data())->NumberOfThreads,
              4u);
    std::optional<std::string> modules = DbghelpStream(*dump, ModuleListStream);
    ASSERT_TRUE(modules);
    EXPECT_GE(reinterpret_cast<const MINIDUMP_MODULE_LIST*>(modules->data())->NumberOfModules,
              2u);
    EXPECT_FALSE(DbghelpMemoryList(*dump).empty());
    const std::string log = Log();
    for (const char* message : test_case.messages) {
      EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
    }
    database_.reset();
  }
}

// 64 threads whose stacks point into 20,000 separate regions, with indirect memory
// asked for: the pointer scan finishes within the client's own wait (the client ends
// itself with 0xFFFF7001 after a minute), and what it kept stays within the budget.
TEST_F(CrashReportExceptionHandlerTest, IndirectMemoryOverAManyRegionMapIsCapturedInTime) {
  std::optional<uint32_t> exit_code =
      CaptureCrash({L"--threads=63", L"--indirect-regions=20000"});
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, kAccessViolation);
  std::optional<std::string> dump = OnlyReportDump(database_.get());
  ASSERT_TRUE(dump);
  std::optional<std::string> memory_info = DbghelpStream(*dump, MemoryInfoListStream);
  ASSERT_TRUE(memory_info);
  EXPECT_GE(reinterpret_cast<const MINIDUMP_MEMORY_INFO_LIST*>(memory_info->data())
                ->NumberOfEntries,
            20000u);
  // Windows around the pointers: 512-byte pieces of the region pages.
  uint64_t windows = 0;
  for (const MINIDUMP_MEMORY_DESCRIPTOR& descriptor : DbghelpMemoryList(*dump)) {
    if (descriptor.Memory.DataSize == 512 &&
        (*dump)[descriptor.Memory.Rva] >= 'a' && (*dump)[descriptor.Memory.Rva] <= 'z') {
      ++windows;
    }
  }
  EXPECT_GT(windows, 0u);
  EXPECT_LE(windows * 512, uint64_t{test::kIndirectMemoryCap} + 512);
}

TEST(AddExtraStreamsTest, SourcesInOrderAndDuplicatesDropped) {
  test::TestProcessSnapshot process;
  UserStreamDataSources sources;
  sources.push_back(std::make_unique<FixedSource>(0x4B6B0100, "first"));
  sources.push_back(std::make_unique<FixedSource>(0x4B6B0101, "second"));
  sources.push_back(std::make_unique<FixedSource>(0x4B6B0100, "duplicate"));

  class NothingSource final : public UserStreamDataSource {
   public:
    std::unique_ptr<MinidumpUserExtensionStreamDataSource> MakeStreamData(
        const ProcessSnapshot*) override {
      return nullptr;
    }
  };
  sources.push_back(std::make_unique<NothingSource>());

  MinidumpFileWriter writer;
  AddExtraStreams(&sources, &process, &writer);
  StringFile file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  MinidumpFileView view(file.string());
  EXPECT_EQ(view.StreamTypes(), (std::vector<uint32_t>{0x4B6B0100, 0x4B6B0101}));
  EXPECT_EQ(view.BytesAt(*view.StreamLocation(0x4B6B0100)), "first");
  for (const auto& source : sources) {
    if (auto* fixed = dynamic_cast<FixedSource*>(source.get())) {
      EXPECT_EQ(fixed->calls, 1);
    }
  }
}

TEST(ProcessStabilitySourceTest, OutOfMemoryParameter) {
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<uint64_t> parameters;
    std::optional<uint32_t> expected;
  } const kCases[] = {
      {"oom within 32 bits", 0xE0000008, {0x12345}, 0x12345},
      {"oom beyond 32 bits", 0xE0000008, {0x100000000ull}, 0xFFFFFFFFu},
      {"oom without parameters", 0xE0000008, {}, std::nullopt},
      {"other exception", 0xC0000005, {0x1234}, std::nullopt},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    test::TestProcessSnapshot process;
    process.process_id = GetCurrentProcessId();
    auto* exception = process.SetException();
    exception->code = test_case.code;
    exception->codes = test_case.parameters;
    ProcessStabilitySource source;
    auto stream = source.MakeStreamData(&process);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->stream_type(), 0x4B6B0002u);
    auto* buffer = static_cast<BufferExtensionStreamDataSource*>(stream.get());
    stability_report::StabilityReport report;
    ASSERT_TRUE(report.ParseFromString(buffer->data()));
    ASSERT_EQ(report.process_states_size(), 1);
    const auto& memory = report.process_states(0).memory_state().windows();
    EXPECT_EQ(memory.has_failed_alloc_bytes(), test_case.expected.has_value());
    if (test_case.expected) {
      EXPECT_EQ(memory.failed_alloc_bytes(), *test_case.expected);
    }
    // This process can be opened, so its own figures are there too.
    EXPECT_EQ(report.process_states(0).process_id(), GetCurrentProcessId());
    EXPECT_GT(memory.peak_working_set(), 0u);
    ExpectPrivatePagesAndHandles(report.process_states(0));
  }
}

TEST(ProcessStabilitySourceTest, ProcessThatCannotBeOpenedStillGivesAStream) {
  test::TestProcessSnapshot process;
  process.process_id = 0xFFFFFFF0;  // no such process
  ProcessStabilitySource source;
  auto stream = source.MakeStreamData(&process);
  ASSERT_TRUE(stream);
  auto* buffer = static_cast<BufferExtensionStreamDataSource*>(stream.get());
  stability_report::StabilityReport report;
  ASSERT_TRUE(report.ParseFromString(buffer->data()));
  ASSERT_EQ(report.process_states_size(), 1);
  EXPECT_EQ(report.process_states(0).process_id(), 0xFFFFFFF0u);
  EXPECT_FALSE(report.process_states(0).has_memory_state());
  EXPECT_FALSE(report.process_states(0).has_file_system_state());
  EXPECT_TRUE(report.system_memory_state().windows().has_commit_limit());
}

}  // namespace
}  // namespace faultbay
