// The guard-page allocator analysis against real crashed clients: a child builds an
// allocator in its memory and faults; the capture pipeline (an in-process exception
// handler server, the handler's two stream sources and a real report database)
// writes the report; the test reads stream 0x4B6B0004 back from the stored dump.
#include "components/samp_guard/crash_handler/crash_handler.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/win/windows_include.h"
#include "components/samp_guard/crash_handler/crash.pb.h"
#include "components/samp_guard/test/allocator_crash_client_win.h"
#include "components/samp_guard/test/allocator_image.h"
#include "components/samp_guard/test/analysis_counts.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/handler/test/handler_test_util_win.h"
#include "faultbay/handler/win/crash_report_exception_handler_win.h"
#include "faultbay/handler/win/process_stability_source_win.h"
#include "faultbay/minidump/test/capture_server_win.h"
#include "faultbay/minidump/test/minidump_file_view.h"
#include "faultbay/util/secure_random_win.h"
#include "faultbay/util/win/registration_protocol_win.h"
#include "gtest/gtest.h"
#include "test/child_process.h"
#include "test/log_capture.h"

namespace samp_guard {
namespace {

using test::AllocatorImage;
using test::AnalysisCounts;
using test::DetectorImage;
using Deltas = AnalysisCounts::Deltas;

// Crashes real child processes and checks the analysis found in the stored dump. The fixture owns
// the database and the stream sources, and its CaptureCrash runs one client against a short-lived
// server and returns the exit code with the one new dump. The table test compares that dump, the
// histogram changes and the log with each row, using checker functions that rebuild the expected
// values from a slot or entry number. The last test repeats one case against a separate handler
// process and reads the metrics from its file.
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr Allocator kMalloc = Allocator::kMalloc;
constexpr Allocator kHeapstone = Allocator::kHeapstone;

// The dump of one captured crash.
struct Capture {
  // Unset when the server or the client did not start.
  std::optional<uint32_t> exit_code;
  // Unset unless exactly one report was added and its file could be read.
  std::optional<faultbay::test::MinidumpFileView> dump;
};

class SampGuardCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests use database_
    // without checking it.
    ASSERT_TRUE(temp_.ok());
    database_ = faultbay::CrashReportDatabase::Create(temp_.path() + L"\\db", /*may_create=*/true);
    ASSERT_TRUE(database_);
    // The sources the handler role installs, in its order.
    sources_.push_back(std::make_unique<faultbay::ProcessStabilitySource>());
    // The order counts: the table test expects this source's stream directly after the stability
    // stream.
    sources_.push_back(std::make_unique<CrashHandler>());
  }

  // Runs one crash of a client started with `args` through the pipeline.
  Capture CaptureCrash(const std::vector<std::wstring>& args) {
    Capture capture;
    std::vector<faultbay::ReportRecord> before;
    // The database is kept for all rows of the table and its reports pile up, so the new one is
    // found by comparing with this list.
    EXPECT_EQ(database_->ListPendingReports(&before), faultbay::DatabaseStatus::kOk);
    {
      // The handler is declared before the server that points to it, so it is destroyed after it.
      // The enclosing scope ends both before the reports are listed again.
      faultbay::CrashReportExceptionHandler handler(database_.get(), /*upload_thread=*/nullptr,
                                                    &annotations_, &attachments_, &sources_);
      faultbay::test::CaptureServer server(&handler);
      if (!server.Start()) {
        ADD_FAILURE() << "server did not start";
        return capture;
      }
      auto child = test::SpawnAllocatorCrashClient(server.pipe_name(), args);
      if (!child) {
        ADD_FAILURE() << "client did not start";
        return capture;
      }
      capture.exit_code = child->WaitForExit(60000);
    }
    std::vector<faultbay::ReportRecord> after;
    EXPECT_EQ(database_->ListPendingReports(&after), faultbay::DatabaseStatus::kOk);
    // No new report means the capture failed, and more than one would leave it open which dump
    // belongs to this client.
    if (after.size() != before.size() + 1) {
      ADD_FAILURE() << "reports before " << before.size() << ", after " << after.size();
      return capture;
    }
    for (const faultbay::ReportRecord& report : after) {
      bool seen = false;
      // Compared by identifier, so the order in which the database lists its reports does not
      // matter.
      for (const faultbay::ReportRecord& old : before) seen |= old.uuid == report.uuid;
      if (seen) continue;
      std::optional<std::string> bytes = kestrel_test::ReadFileBytes(report.file_path);
      if (bytes) capture.dump.emplace(std::move(*bytes));
    }
    return capture;
  }

  // Declared first and so destroyed last, after the database that lives in this directory.
  kestrel_test::ScopedTempDir temp_;
  std::unique_ptr<faultbay::CrashReportDatabase> database_;
  std::map<std::string, std::string> annotations_ = {{"prod", "Kestrel"}};
  std::vector<std::wstring> attachments_;
  faultbay::UserStreamDataSources sources_;
};

std::vector<uint64_t> Frames(const Crash::AllocationInfo& info) {
  return std::vector<uint64_t>(info.frames().begin(), info.frames().end());
}

// A guard-page report about `slot` of a four-slot pool that starts at pool_start.
std::function<void(const Crash&)> GuardPage(uint32_t slot, Crash::ErrorType kind, bool freed,
                                            Crash::Allocator allocator = Crash::MALLOC) {
  // Captured by value, because the returned function outlives the arguments.
  return [=](const Crash& crash) {
    // The pool's address is known only from the report, so the expected image is rebuilt there and
    // supplies the slot's address, threads and frames.
    const AllocatorImage image = AllocatorImage::Make(crash.pool_start(), 4, 0, 0);
    EXPECT_EQ(crash.pool_length(), AllocatorImage::PoolBytes(4));
    EXPECT_FALSE(crash.metadata_absent());
    EXPECT_EQ(crash.allocator(), allocator);
    EXPECT_EQ(crash.mode(), Crash::GUARD_PAGE);
    // A failure here leaves just this lambda; the calling test goes on with its own checks.
    ASSERT_TRUE(crash.has_fault_kind());
    EXPECT_EQ(crash.fault_kind(), kind);
    EXPECT_EQ(crash.alloc_address(), image.AllocAddress(slot));
    EXPECT_EQ(crash.alloc_size(), AllocatorImage::kAllocSize);
    EXPECT_EQ(crash.alloc_info().thread_id(), AllocatorImage::AllocThreadId(slot));
    EXPECT_EQ(Frames(crash.alloc_info()), AllocatorImage::AllocFrames(slot));
    // A live allocation must have no free_info at all, not merely an empty one.
    EXPECT_EQ(crash.has_free_info(), freed);
    if (freed) {
      EXPECT_EQ(crash.free_info().thread_id(), AllocatorImage::FreeThreadId(slot));
      EXPECT_EQ(Frames(crash.free_info()), AllocatorImage::FreeFrames(slot));
    }
    EXPECT_FALSE(crash.has_analysis_error());
  };
}

std::function<void(const Crash&)> MissingMetadata(std::string error) {
  return [error](const Crash& crash) {
    EXPECT_TRUE(crash.metadata_absent());
    EXPECT_FALSE(crash.has_fault_kind());
    EXPECT_FALSE(crash.has_alloc_address());
    // An empty `error` stands for a slot without a record, where the field must be unset and not
    // just empty.
    EXPECT_EQ(crash.has_analysis_error(), !error.empty());
    // "outdated" is a marker and not the expected text: the real message holds addresses that are
    // known only once the pool start has been read.
    if (error == "outdated") {
      const AllocatorImage image = AllocatorImage::Make(crash.pool_start(), 4, 0, 0);
      // Slot 1's map entry was set to record 0, so the message names slot 0's address as the
      // record's and slot 1's as the one looked for.
      EXPECT_EQ(crash.analysis_error(),
                absl::StrFormat("Outdated metadata index 0: slot for %x does not match %x",
                                image.AllocAddress(0), image.AllocAddress(1)));
    } else {
      EXPECT_EQ(crash.analysis_error(), error);
    }
    EXPECT_EQ(crash.mode(), Crash::GUARD_PAGE);
    EXPECT_EQ(crash.pool_length(), AllocatorImage::PoolBytes(4));
  };
}

std::function<void(const Crash&)> Detector(uint32_t index) {
  return [index](const Crash& crash) {
    EXPECT_FALSE(crash.metadata_absent());
    EXPECT_EQ(crash.mode(), Crash::LIGHTWEIGHT_DETECTOR_1);
    EXPECT_EQ(crash.allocator(), Crash::HEAPSTONE);
    EXPECT_EQ(crash.fault_kind(), Crash::USE_AFTER_FREE);
    EXPECT_EQ(crash.alloc_address(), DetectorImage::EntryAddress(index));
    // Size and thread follow from the entry number: entry 3 has size 0x33 and thread 0x303.
    EXPECT_EQ(crash.alloc_size(), 0x30u + index);
    EXPECT_EQ(crash.free_info().thread_id(), 0x300u + index);
    EXPECT_EQ(Frames(crash.free_info()), DetectorImage::FreeFrames(index));
  };
}

std::function<void(const Crash&)> DetectorError(std::string error) {
  return [error](const Crash& crash) {
    // Both detector errors leave the entry unknown, so the text and the mode are what remains to
    // compare.
    EXPECT_TRUE(crash.metadata_absent());
    EXPECT_EQ(crash.analysis_error(), error);
    EXPECT_EQ(crash.mode(), Crash::LIGHTWEIGHT_DETECTOR_1);
  };
}

TEST_F(SampGuardCaptureTest, CrashedClientTable) {
  // Offsets in the four-slot pool: its guard page, then per slot an allocation page
  // and a guard page (slot 1's allocation at 0x3100, the guard page after it at 0x4000).
  struct Case {
    const char* name;
    // The hexadecimal offset decides which slot is blamed: in the guard page at 0x4000, its first
    // byte 4000 counts as an overflow of slot 1 and its last byte 4fff as an underflow of slot 2.
    std::vector<std::wstring> args;
    // False for a crash that no analysis claims: it must leave no stream, no sample and no log
    // line.
    bool stream;
    // The numbers are AnalysisResult values, such as 10 for a bad metadata index and 15 for a
    // detector entry that does not match.
    Deltas recorded;
    // Null in the row without a stream, which leaves the loop body before the call.
    std::function<void(const Crash&)> check;
    // A fragment that must occur exactly once in the log.
    std::string log_line;
  } const kCases[] = {
      {"use after free", {L"--free=1", L"--touch=pool:3100"}, true, {{kMalloc, 1}},
       GuardPage(1, Crash::USE_AFTER_FREE, true), " (malloc) of type heap-use-after-free"},
      {"use after free, partitioned allocator",
       {L"--annotation=sampguard-heapstone", L"--free=2", L"--touch=pool:5140"}, true,
       {{kHeapstone, 1}}, GuardPage(2, Crash::USE_AFTER_FREE, true, Crash::HEAPSTONE),
       " (heapstone) of type heap-use-after-free"},
      {"overflow into the first byte of a guard page", {L"--touch=pool:4000"}, true,
       {{kMalloc, 1}}, GuardPage(1, Crash::BUFFER_OVERFLOW, false), "of type heap-buffer-overflow"},
      {"underflow into the last byte of a guard page", {L"--touch=pool:4fff"}, true,
       {{kMalloc, 1}}, GuardPage(2, Crash::BUFFER_UNDERFLOW, false),
       "of type heap-buffer-underflow"},
      {"underflow into the pool's first page", {L"--touch=pool:ff0"}, true, {{kMalloc, 1}},
       GuardPage(0, Crash::BUFFER_UNDERFLOW, false), "of type heap-buffer-underflow"},
      {"overflow into the pool's last page", {L"--touch=pool:8010"}, true, {{kMalloc, 1}},
       GuardPage(3, Crash::BUFFER_OVERFLOW, false), "of type heap-buffer-overflow"},
      {"double free", {L"--free=2", L"--double-free=2", L"--touch=null"}, true, {{kMalloc, 1}},
       GuardPage(2, Crash::DOUBLE_FREE, true), "of type double-free"},
      {"invalid free", {L"--bad-free=3", L"--touch=null"}, true, {{kMalloc, 1}},
       [](const Crash& crash) {
         // Runs the common checks first and then adds the one field that only an invalid free
         // sets.
         GuardPage(3, Crash::FREE_INVALID_ADDRESS, false)(crash);
         const AllocatorImage image = AllocatorImage::Make(crash.pool_start(), 4, 0, 0);
         // The address passed to free lies 16 bytes into slot 3's allocation, and the report must
         // give it as passed, not rounded to the allocation's start.
         EXPECT_EQ(crash.bad_free_address(), image.AllocAddress(3) + 16);
       },
       "Invalid address passed to free() is "},
      {"missing metadata", {L"--free=1", L"--slot-map=1:4000", L"--touch=pool:3100"}, true,
       {{kMalloc, 1}}, MissingMetadata(""), "Detected SAMPGUARD crash with missing metadata."},
      {"outdated metadata index", {L"--free=1", L"--slot-map=1:0", L"--touch=pool:3100"}, true,
       {{kMalloc, 11}}, MissingMetadata("outdated"),
       "Experienced internal error: Outdated metadata index 0: slot for "},
      {"bad metadata index", {L"--free=1", L"--slot-map=1:9", L"--touch=pool:3100"}, true,
       {{kMalloc, 10}}, MissingMetadata("Bad metadata index 9 >= 4"),
       "Experienced internal error: Bad metadata index 9 >= 4"},
      {"detector: poisoned pointer", {L"--annotation=none", L"--detector=8", L"--touch=tagged:3"},
       true, {{kHeapstone, 13}}, Detector(3), "(heapstone) of type heap-use-after-free"},
      {"detector: conflicting identifiers",
       {L"--annotation=none", L"--detector=8", L"--touch=tagged:3,5"}, true, {{kHeapstone, 17}},
       DetectorError("Found conflicting lightweight metadata IDs."),
       "Experienced internal error: Found conflicting lightweight metadata IDs."},
      {"detector: outdated entry",
       {L"--annotation=none", L"--detector=8", L"--touch=tagged:b"}, true, {{kHeapstone, 15}},
       DetectorError("The computed lightweight metadata index was invalid or outdated."),
       "Detected SAMPGUARD crash with missing metadata."},
      {"outside every allocator region", {L"--detector=8", L"--free=1", L"--touch=outside"}, false,
       {}, nullptr, ""},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    // Created before the crash, because the handler runs in this process and logs during the
    // capture.
    kestrel_test::LogCapture log;
    // The histograms are process-wide and keep growing from row to row, so only the difference can
    // be compared.
    const AnalysisCounts before = AnalysisCounts::Read();
    const Capture capture = CaptureCrash(test_case.args);
    // Fatal, so a row without an exit code ends the whole table.
    ASSERT_TRUE(capture.exit_code);
    // The client must die of its own fault with the exception code as exit code, also in the rows
    // where the bad free comes first and the fault is at null.
    EXPECT_EQ(*capture.exit_code, kAccessViolation);
    EXPECT_EQ(AnalysisCounts::Read() - before, test_case.recorded);
    ASSERT_TRUE(capture.dump);
    // The stability report is there either way, ahead of the analysis.
    const std::vector<uint32_t> types = capture.dump->StreamTypes();
    const auto stability = std::find(types.begin(), types.end(), 0x4B6B0002u);
    const auto analysis = std::find(types.begin(), types.end(), 0x4B6B0004u);
    EXPECT_NE(stability, types.end());
    if (!test_case.stream) {
      EXPECT_EQ(analysis, types.end());
      EXPECT_EQ(log.Count("SAMPGUARD"), 0);
      continue;
    }
    ASSERT_NE(analysis, types.end());
    // Directly adjacent, not just later: the two sources are called in order, each adding one
    // stream.
    EXPECT_EQ(analysis, stability + 1);
    const std::optional<std::string> body =
        capture.dump->BytesAt(*capture.dump->StreamLocation(0x4B6B0004));
    ASSERT_TRUE(body);
    Crash crash;
    ASSERT_TRUE(crash.ParseFromString(*body));
    test_case.check(crash);
    EXPECT_EQ(log.Count(test_case.log_line), 1) << log.Text();
    // The address is known only from the report, so the row's log_line cannot contain it and this
    // line is checked separately.
    if (!crash.metadata_absent()) {
      EXPECT_EQ(log.Count(absl::StrFormat("Detected SAMPGUARD crash for allocation at 0x%x (",
                                          crash.alloc_address())),
                1)
          << log.Text();
    }
  }
}

// The handler role itself (kestrel.exe --type=faultbay-handler): its capture delegate
// carries the allocator source after the stability source, and the analysis lands in
// the handler's metrics file.
TEST(SampGuardHandlerRoleTest, HandlerProcessAddsTheStreamAndRecordsTheResult) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = temp.path() + L"\\db";
  const std::wstring metrics = temp.path() + L"\\metrics";
  ASSERT_TRUE(CreateDirectoryW(metrics.c_str(), nullptr));
  const std::wstring metrics_file = metrics + L"\\FaultbayMetrics-active.pma";
  uint64_t random = 0;
  // The process id and a random number keep the pipe name apart from those of other runs on the
  // same machine.
  faultbay::SecureRandomBytes(&random, sizeof(random));
  const std::wstring pipe = L"\\\\.\\pipe\\samp_guard_role_test_" +
                            std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(random);
  auto handler = kestrel_test::SpawnCommandLine(faultbay::test::HandlerCommandLine(
      {L"--pipe-name=" + pipe, L"--database=" + database, L"--metrics-dir=" + metrics}));
  ASSERT_TRUE(handler);
  // Serving once a ping gets its answer.
  bool serving = false;
  // The loop ends with an answered ping, after 30 seconds, or as soon as the handler has exited,
  // so an early exit does not use up the full wait.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (!serving && GetTickCount64() < deadline &&
         WaitForSingleObject(handler->process(), 0) == WAIT_TIMEOUT) {
    faultbay::RegistrationReply reply;
    // WaitNamedPipeW fails at once while no pipe of that name exists; the && then skips the ping
    // and the loop tries again.
    serving = WaitNamedPipeW(pipe.c_str(), 100) &&
              faultbay::SendToHandlerServer(pipe, faultbay::HandlerRequest::Ping(), &reply);
  }
  ASSERT_TRUE(serving);
  // Not asserted, since the histogram may not exist before the first analysis; count() below reads
  // that as 0.
  const std::optional<std::map<int64_t, int64_t>> before =
      faultbay::test::ReadHistogramSamples(metrics_file, kMallocAnalysisHistogram);

  auto client = test::SpawnAllocatorCrashClient(pipe, {L"--free=1", L"--touch=pool:3100"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->WaitForExit(60000), std::optional<uint32_t>(kAccessViolation));
  // Ended only after the client has exited, and waited for, so that the database and the metrics
  // file are read when the handler no longer runs.
  handler->Terminate(0);
  ASSERT_TRUE(handler->WaitForExit(30000));

  std::vector<faultbay::ReportRecord> reports;
  // Opened without permission to create, so the test fails if the handler never made the database.
  auto db = faultbay::CrashReportDatabase::Create(database, /*may_create=*/false);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->ListPendingReports(&reports), faultbay::DatabaseStatus::kOk);
  ASSERT_EQ(reports.size(), 1u);
  std::optional<std::string> bytes = kestrel_test::ReadFileBytes(reports[0].file_path);
  ASSERT_TRUE(bytes);
  faultbay::test::MinidumpFileView dump(std::move(*bytes));
  const std::vector<uint32_t> types = dump.StreamTypes();
  ASSERT_GE(types.size(), 2u);
  // Counted from the end, so the check does not depend on how many other streams come first.
  EXPECT_EQ(types[types.size() - 2], 0x4B6B0002u);
  EXPECT_EQ(types[types.size() - 1], 0x4B6B0004u);
  Crash crash;
  ASSERT_TRUE(crash.ParseFromString(*dump.BytesAt(*dump.StreamLocation(0x4B6B0004))));
  GuardPage(1, Crash::USE_AFTER_FREE, true)(crash);

  const std::optional<std::map<int64_t, int64_t>> after =
      faultbay::test::ReadHistogramSamples(metrics_file, kMallocAnalysisHistogram);
  ASSERT_TRUE(after);
  // A missing histogram and a missing value both count as 0.
  const auto count = [](const std::optional<std::map<int64_t, int64_t>>& samples, int64_t value) {
    if (!samples) return int64_t{0};
    auto it = samples->find(value);
    return it == samples->end() ? int64_t{0} : it->second;
  };
  EXPECT_EQ(count(after, 1) - count(before, 1), 1);
  int64_t added = 0;
  // The sum over all values must grow by one as well: a second sample under another value, say 8,
  // would pass the check above but give 2 here.
  for (const auto& [value, n] : *after) added += n - count(before, value);
  EXPECT_EQ(added, 1);
}

}  // namespace
}  // namespace samp_guard
