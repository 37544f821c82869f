// The capture pipeline: from a client's crash or dump request to a committed report.
#include "faultbay/handler/win/crash_report_exception_handler_win.h"

#include <optional>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/settings.h"
#include "faultbay/client/uuid.h"
#include "faultbay/handler/crash_report_upload_thread.h"
#include "faultbay/handler/handler_metrics.h"
#include "faultbay/handler/user_stream_data_source.h"
#include "faultbay/minidump/minidump_file_writer.h"
#include "faultbay/snapshot/exception_snapshot.h"
#include "faultbay/snapshot/win/process_snapshot_win.h"
#include "faultbay/util/file_reader_win.h"
#include "faultbay/util/file_writer_win.h"
#include "faultbay/util/win/capture_phase_timer_win.h"
#include "faultbay/util/win/scoped_process_suspend_win.h"

namespace faultbay {

namespace {

// Turns one client request into one stored report, in an order the steps depend on.
// OnClientException suspends the client, snapshots it, opens a draft in the database, then lets
// AddExtraStreams and AddAttachments fill in the program's additions before the draft is
// committed. The snapshot feeds both the streams and the dump, and the draft receives the dump and
// the attachments. Nothing is shared between calls except the pointers given to the constructor.
// Each way out records one capture result and returns the code the client ends with.
constexpr size_t kAttachmentCopyChunk = 4096;

// The last component of `path`, for the attachment's name in the report.
std::wstring BaseName(const std::wstring& path) {
  // Either slash counts as a separator: for C:\logs/a.txt the last one is at index 7, so the name
  // is a.txt. A path ending in a separator gives an empty name.
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

// Copies each configured attachment into the draft. A file that cannot be read or
// stored is skipped; the report goes on without it.
void AddAttachments(const std::vector<std::wstring>& attachments, ReportDraft* draft) {
  for (const std::wstring& path : attachments) {
    FileReader reader;
    if (!reader.Open(path)) {
      LOG(ERROR) << "attachment " << WideToUTF8(path) << " couldn't be opened, skipping";
      continue;
    }
    const std::string name = WideToUTF8(BaseName(path));
    FileWriter* writer = draft->AddAttachment(name);
    if (!writer) {
      LOG(ERROR) << "attachment " << name << " couldn't be created, skipping";
      continue;
    }
    char buffer[kAttachmentCopyChunk];
    for (;;) {
      const FileOperationResult read = reader.Read(buffer, sizeof(buffer));
      // Tested before the cast below, where a negative result would turn into a huge size. With
      // full reads, a 10,000-byte file arrives as 4096, 4096 and 1808 bytes, and then 0 ends the
      // loop.
      if (read <= 0) {
        break;
      }
      if (!writer->Write(buffer, static_cast<size_t>(read))) {
        break;
      }
    }
  }
}

// ScopedProcessSuspend with the suspension and the resume timed as capture phases.
class TimedProcessSuspend {
 public:
  explicit TimedProcessSuspend(HANDLE process) {
    CapturePhaseTimer timer(CapturePhase::kSuspension);
    suspend_.emplace(process);
  }
  TimedProcessSuspend(const TimedProcessSuspend&) = delete;
  TimedProcessSuspend& operator=(const TimedProcessSuspend&) = delete;
  ~TimedProcessSuspend() {
    CapturePhaseTimer timer(CapturePhase::kResume);
    // Reset by hand while the timer is alive. Left to member destruction, the resume would run
    // after this body, when the timer is already gone.
    suspend_.reset();
  }

 private:
  // Optional so that the suspension can begin and end inside the timed bodies above.
  std::optional<ScopedProcessSuspend> suspend_;
};

}  // namespace

void AddExtraStreams(const UserStreamDataSources* user_stream_data_sources,
                     const ProcessSnapshot* process_snapshot, MinidumpFileWriter* minidump) {
  if (!user_stream_data_sources) {
    return;
  }
  for (const auto& source : *user_stream_data_sources) {
    std::unique_ptr<MinidumpUserExtensionStreamDataSource> data =
        source->MakeStreamData(process_snapshot);
    // A source with nothing to add returns null and is passed over. A refused stream is only
    // logged, so later sources still run.
    if (data && !minidump->AddUserExtensionStream(std::move(data))) {
      LOG(ERROR) << "AddUserExtensionStream failed";
    }
  }
}

CrashReportExceptionHandler::CrashReportExceptionHandler(
    CrashReportDatabase* database, CrashReportUploadThread* upload_thread,
    const std::map<std::string, std::string>* process_annotations,
    const std::vector<std::wstring>* attachments,
    const UserStreamDataSources* user_stream_data_sources)
    : database_(database),
      upload_thread_(upload_thread),
      process_annotations_(process_annotations),
      attachments_(attachments),
      user_stream_data_sources_(user_stream_data_sources) {
  // The other four pointers are tested for null before use; this one is dereferenced
  // unconditionally.
  CHECK(database_);
}

CrashReportExceptionHandler::~CrashReportExceptionHandler() = default;

uint32_t CrashReportExceptionHandler::OnClientException(
    HANDLE process, uint64_t exception_information_address,
    uint64_t debug_critical_section_address) {
  // Started and ended at once: it marks the arrival of the request, ahead of the suspension phase.
  CapturePhaseTimer(CapturePhase::kStarted).End();
  RecordExceptionStarted();

  // Every thread stays still until the report is written: the minidump writer reads
  // the client's memory only while it writes. Resumed on every way out.
  TimedProcessSuspend suspend(process);

  ProcessSnapshotWin snapshot;
  if (!snapshot.Initialize(process, ProcessSuspensionState::kSuspended,
                           exception_information_address, debug_critical_section_address)) {
    RecordCaptureResult(CaptureResult::kSnapshotFailed);
    return kTerminationCodeSnapshotFailed;
  }

  const ExceptionSnapshot* exception = snapshot.Exception();
  // A snapshot without an exception gives 0, which is also the code recorded.
  const uint32_t termination_code = exception ? exception->Exception() : 0;
  RecordExceptionCode(termination_code);

  if (snapshot.GetFaultbayOptions().handler_behavior == TriState::kDisabled) {
    // The client's modules asked for no reports; the crash still ends the client.
    RecordCaptureResult(CaptureResult::kCaptured);
    return termination_code;
  }

  CapturePhaseTimer creation_timer(CapturePhase::kReportCreation);
  UUID client_id;
  Settings* const settings = database_->GetSettingsObject();
  // A missing client ID doesn't cost the report; it carries a default-constructed UUID instead.
  if (!settings || !settings->ClientId(&client_id)) {
    client_id = UUID();
  }
  snapshot.SetClientID(client_id);
  if (process_annotations_) {
    snapshot.SetProcessSimpleAnnotations(*process_annotations_);
  }

  std::unique_ptr<ReportDraft> draft;
  if (database_->PrepareNewCrashReport(&draft) != DatabaseStatus::kOk) {
    LOG(ERROR) << "PrepareNewCrashReport failed";
    RecordCaptureResult(CaptureResult::kPrepareReportFailed);
    return termination_code;
  }
  // The ID comes from the draft, so the one inside the dump matches the database record. It has to
  // be set before BuildFromSnapshot.
  snapshot.SetReportID(draft->ReportId());
  // Ended explicitly, since the timer's scope reaches to the end of the function and would overlap
  // the writing phase.
  creation_timer.End();

  CapturePhaseTimer writing_timer(CapturePhase::kWriting);
  MinidumpFileWriter minidump;
  minidump.BuildFromSnapshot(&snapshot);
  AddExtraStreams(user_stream_data_sources_, &snapshot, &minidump);

  if (!minidump.WriteEverything(draft->DumpWriter())) {
    LOG(ERROR) << "WriteEverything failed";
    RecordCaptureResult(CaptureResult::kDumpWriteFailed);
    // Dropping the draft removes its files.
    return termination_code;
  }

  if (attachments_) {
    AddAttachments(*attachments_, draft.get());
  }
  writing_timer.End();

  CapturePhaseTimer commit_timer(CapturePhase::kCommit);
  UUID uuid;
  // The draft is given away here, so attachments must already be in it.
  if (database_->FinishedWritingCrashReport(std::move(draft), &uuid) != DatabaseStatus::kOk) {
    LOG(ERROR) << "FinishedWritingCrashReport failed";
    RecordCaptureResult(CaptureResult::kCommitReportFailed);
    return termination_code;
  }

  // Notified only after the commit succeeds, which is also what fills in the uuid.
  if (upload_thread_) {
    upload_thread_->NotifyPending(uuid);
  }

  RecordCaptureResult(CaptureResult::kCaptured);
  return termination_code;
}

}  // namespace faultbay
