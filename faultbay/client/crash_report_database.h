// CrashReportDatabase: the on-disk store of crash reports.
//
// A database is a directory holding one metadata file ("metadata") with the state of
// every report, one dump file per report in "reports" (named "<uuid>.dmp"), an
// optional directory of attachments per report in "attachments\<uuid>", and the
// settings file "settings.dat" (settings.h). Several processes may open the same
// directory: every operation holds an exclusive lock on the metadata file from start
// to end, so operations are serialised across threads and processes alike.
//
// A crash is stored like this:
//
//   std::unique_ptr<ReportDraft> draft;
//   if (db->PrepareNewCrashReport(&draft) != DatabaseStatus::kOk) return;
//   WriteMinidump(draft->DumpWriter());               // any FileWriterInterface user
//   FileWriter* log = draft->AddAttachment("log.txt"); // optional, may be null
//   UUID id;
//   if (db->FinishedWritingCrashReport(std::move(draft), &id) != DatabaseStatus::kOk)
//     return;                                         // the draft's files are gone
//
// and uploaded like this:
//
//   std::unique_ptr<const UploadingReport> lease;
//   if (db->AcquireForUpload(id, &lease, /*record_metrics=*/true) == DatabaseStatus::kOk) {
//     if (Send(lease->DumpReader(), lease->Attachments(), &server_id))
//       (void)db->RecordUploadSuccess(&lease, server_id);
//     else
//       lease.reset();                                // records a failed attempt
//   }
//
// Every operation that changes the database returns kDatabaseFailure when its change
// did not reach the disk (the file then still holds what it held before, or, when
// even that could not be put back, the next operation completes the change from the
// metadata journal). No write leaves an empty or half metadata file, even when the
// process dies inside it; a metadata file that can't be read in full is kept aside
// ("metadata.damaged-<time>") and its reports rebuilt from the dump files.
//
// A lease is recorded on disk with its holder (process id and creation time) and the
// time it was taken; a lease whose holder has ended, or that is older than an hour,
// is over and its report pending again (CrashReportDatabaseWin::
// kUploadLeaseLimitSeconds).
//
// Threading: any method may be called from any thread. A thread must never start a
// database operation while it is inside another one of the same database (for
// example by destroying a lease inside an operation): the metadata lock is per file
// handle, so the second operation would wait for the first forever.
#ifndef FAULTBAY_CLIENT_CRASH_REPORT_DATABASE_H_
#define FAULTBAY_CLIENT_CRASH_REPORT_DATABASE_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "faultbay/client/metadata_file_format.h"
#include "faultbay/client/uuid.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

class CrashReportDatabase;
// The Windows file writer (faultbay/util/file_writer_win.h): held by pointer, so that
// this interface needs no Windows headers.
class FileWriter;
class Settings;

// Results of the database operations.
enum class [[nodiscard]] DatabaseStatus : int {
  kOk = 0,
  kNotFound = 1,          // no such report, or not in the state the operation needs
  kFileError = 2,         // a report's file could not be opened, or is a directory
  kDatabaseFailure = 3,   // the metadata (or the settings file) could not be used
  kBusy = 4,              // the report is leased to an uploader
  kAlreadyUploaded = 5,   // RequestUserUpload of a report that was uploaded
};

// Why a report was moved to completed without an upload. Recorded in the histogram
// "Faultbay.CrashUpload.Skipped"; the values are persisted, never renumber them.
enum class SkipReason : int32_t {
  kUploadsOff = 0,         // uploads disabled, or the settings could not be read
  kRateLimited = 1,        // the last attempt was less than an hour ago
  kFutureAttemptTime = 2,  // the last attempt lies (less than a day) in the future
  kDatabaseTrouble = 3,    // the lease failed with a file or database error
  kSendFailure = 4,        // the HTTP exchange failed
  kPrepareFailure = 5,     // the request could not be prepared
  // 6 is inside the histogram's range and never recorded.
  kMaxValue = 6,
};

// Why a report became pending ("Faultbay.CrashReportPending"; persisted values).
enum class PendingReason : int32_t {
  kNewReport = 0,
  kUserRequest = 1,
  kMaxValue = 1,
};

// What the database hands out about one report.
struct ReportRecord {
  UUID uuid;
  // Full path of the dump file: <base>\reports\<uuid>.dmp.
  std::wstring file_path;
  // The report's identifier at the upload server; empty until an upload succeeded.
  std::string server_id;
  // Seconds since 1970-01-01 UTC.
  int64_t creation_time = 0;
  // The last upload attempt succeeded.
  bool uploaded = false;
  // Seconds since 1970-01-01 UTC of the last upload attempt; 0 if none.
  int64_t last_attempt_time = 0;
  int32_t attempt_count = 0;
  bool requested_by_user = false;
  // Size of the dump file plus everything in its attachments directory, in bytes.
  uint64_t total_size = 0;
};

// A report being written. Until it is committed by FinishedWritingCrashReport, the
// dump file and every attachment file it created are deleted when it is destroyed.
class ReportDraft {
 public:
  ReportDraft();
  ReportDraft(const ReportDraft&) = delete;
  ReportDraft& operator=(const ReportDraft&) = delete;
  ~ReportDraft();

  // The seekable writer of the dump file.
  FileWriter* DumpWriter() { return dump_writer_.get(); }
  const UUID& ReportId() const { return uuid_; }

  // A new attachment file named `name`, which must consist of ASCII letters, digits,
  // '-', '.' and '_' only (otherwise "invalid name for attachment <name>" is logged).
  // Null on failure. The writer is owned by the draft and closed at the commit.
  [[nodiscard]] FileWriter* AddAttachment(const std::string& name);

  // For database implementations ---------------------------------------------------
  // Picks a new UUID and creates <reports_dir>\<uuid>.dmp (CREATE_NEW). Attachments
  // will go to <attachments_dir>\<uuid>. False (logged "CreateFile <path>") on
  // failure; the draft must then be discarded.
  [[nodiscard]] bool Initialize(const std::wstring& reports_dir,
                                const std::wstring& attachments_dir,
                                CrashReportDatabase* database);
  const std::wstring& dump_path() const { return dump_path_; }
  CrashReportDatabase* database() const { return database_; }
  // Closes every attachment writer and disarms the deletion of all files: they now
  // belong to a committed report. The dump writer stays open until destruction.
  void DisarmForCommit();

 private:
  struct Attachment {
    std::wstring path;
    std::unique_ptr<FileWriter> writer;
  };

  UUID uuid_;
  std::unique_ptr<FileWriter> dump_writer_;
  std::wstring dump_path_;
  bool dump_armed_ = false;
  std::wstring attachments_dir_;  // the report's own, <attachments>\<uuid>
  std::vector<Attachment> attachments_;
  CrashReportDatabase* database_ = nullptr;
};

// A report leased for upload: a copy of its record, readers on its dump and its
// attachments. Destroying a lease that is still attached to its database records a
// failed upload attempt (the report becomes pending again); RecordUploadSuccess
// detaches it first.
class UploadingReport : public ReportRecord {
 public:
  UploadingReport();
  UploadingReport(const UploadingReport&) = delete;
  UploadingReport& operator=(const UploadingReport&) = delete;
  ~UploadingReport();

  FileReaderInterface* DumpReader() const { return dump_reader_.get(); }
  // Attachment file name (UTF-8, sorted) -> its reader.
  const std::map<std::string, FileReaderInterface*>& Attachments() const {
    return attachment_map_;
  }
  bool record_metrics() const { return record_metrics_; }
  // When the lease was taken (seconds since 1970-01-01 UTC), as recorded on disk.
  int64_t lease_time() const { return lease_time_; }

  // For database implementations ---------------------------------------------------
  // Copies `record`, opens a reader on every regular file in `attachments_dir`
  // (entries that fail to open are left out) and on the dump file. False when the
  // dump can't be opened; the lease is then not attached to any database.
  [[nodiscard]] bool Initialize(const ReportRecord& record,
                                const std::wstring& attachments_dir);
  // Attaches the lease: from now on destroying it reports a failed attempt.
  void Attach(CrashReportDatabase* database, bool record_metrics);
  // Detaches without recording anything; returns the database it was attached to.
  CrashReportDatabase* Detach();
  void SetLeaseTime(int64_t lease_time) { lease_time_ = lease_time; }

 private:
  std::unique_ptr<FileReaderInterface> dump_reader_;
  std::vector<std::unique_ptr<FileReaderInterface>> attachment_readers_;
  std::map<std::string, FileReaderInterface*> attachment_map_;
  CrashReportDatabase* database_ = nullptr;
  bool record_metrics_ = false;
  int64_t lease_time_ = 0;
};

class CrashReportDatabase {
 public:
  CrashReportDatabase(const CrashReportDatabase&) = delete;
  CrashReportDatabase& operator=(const CrashReportDatabase&) = delete;
  virtual ~CrashReportDatabase();

  // Opens the database at `path`. With `may_create` the directory and its "reports"
  // and "attachments" subdirectories are created when missing; without it they must
  // exist. Null (logged) on failure. The settings file is not touched.
  [[nodiscard]] static std::unique_ptr<CrashReportDatabase> Create(const std::wstring& path,
                                                                   bool may_create);

  // The settings object for <base>\settings.dat. The first call on any thread
  // initialises it (creating the file), once.
  virtual Settings* GetSettingsObject() = 0;

  // A new draft with its dump file created. kFileError when the file can't be created.
  [[nodiscard]] virtual DatabaseStatus PrepareNewCrashReport(
      std::unique_ptr<ReportDraft>* draft) = 0;
  // Commits `draft` as a new pending report; *uuid receives its identifier. On
  // kDatabaseFailure the draft is destroyed and its files deleted.
  [[nodiscard]] virtual DatabaseStatus FinishedWritingCrashReport(
      std::unique_ptr<ReportDraft> draft, UUID* uuid) = 0;

  // The record of `uuid` in any state. kNotFound when there is none or its dump file
  // is missing; kFileError when the dump path is a directory.
  [[nodiscard]] virtual DatabaseStatus FindReport(const UUID& uuid, ReportRecord* report) = 0;
  // Every pending (or completed) report whose dump file exists, in database order.
  // Leased reports appear in neither list.
  [[nodiscard]] virtual DatabaseStatus ListPendingReports(
      std::vector<ReportRecord>* reports) = 0;
  [[nodiscard]] virtual DatabaseStatus ListCompletedReports(
      std::vector<ReportRecord>* reports) = 0;
  // A record with its state, as ListAllReports gives it.
  struct RecordWithState {
    ReportRecord record;
    ReportState state = ReportState::kPending;
    bool dump_exists = false;  // the dump path is an existing file, not a directory
  };

  // Leases a pending report for upload. kBusy when it is leased already, kNotFound
  // when it is not pending, kFileError when its dump can't be opened (the report then
  // stays pending, so that SkipUpload can retire it).
  [[nodiscard]] virtual DatabaseStatus AcquireForUpload(
      const UUID& uuid, std::unique_ptr<const UploadingReport>* report,
      bool record_metrics) = 0;
  // Moves a pending report to completed without an upload. The reason is recorded
  // even when the report is not found.
  [[nodiscard]] virtual DatabaseStatus SkipUpload(const UUID& uuid, SkipReason reason) = 0;
  // Forgets the report and deletes its dump and attachments. The record is gone even
  // when the dump can't be deleted (kFileError); the file is then an orphan for
  // CleanStaleFiles.
  [[nodiscard]] virtual DatabaseStatus RemoveReport(const UUID& uuid) = 0;
  // Makes a completed (not uploaded) or pending report pending with the user's
  // request flag. kAlreadyUploaded when it was uploaded, kBusy when leased.
  [[nodiscard]] virtual DatabaseStatus RequestUserUpload(const UUID& uuid) = 0;
  // Removes dump files older than `lockfile_ttl` seconds that have no record, records
  // whose dump file is gone, and attachment directories without a dump. Returns the
  // number of dump files and records removed: 0 when the metadata could not be used
  // (nothing is removed then), and only the dump files when the removal of records
  // did not reach the disk (logged).
  virtual int CleanStaleFiles(int64_t lockfile_ttl) = 0;
  virtual std::wstring BaseDirectory() = 0;

  // Records the lease's upload as a success with the server's report id, then
  // releases the lease (which then records nothing more). When the success did not
  // reach the metadata, the result is kDatabaseFailure and *report keeps the lease,
  // still attached: the call can be repeated, and releasing the lease records a
  // failed attempt. (A failure of the settings file alone is kDatabaseFailure too,
  // with the success stored and the lease released.)
  [[nodiscard]] DatabaseStatus RecordUploadSuccess(
      std::unique_ptr<const UploadingReport>* report, const std::string& server_id);

 protected:
  CrashReportDatabase() = default;

  // Records the outcome of an upload attempt of a leased report; used only by the
  // lease's release and by RecordUploadSuccess. Also stores the attempt time in the
  // settings file.
  [[nodiscard]] virtual DatabaseStatus RecordUploadOutcome(const UploadingReport* report,
                                                           bool successful,
                                                           const std::string& server_id) = 0;

 public:
  // Every record in file order with its state, whatever the state and whether or not
  // its dump file exists (pruning, the database tool). kUploading here is a lease
  // that still holds. Declared last: the operations above keep their places in the
  // table of virtual functions (destructor 0, GetSettingsObject 1, ...,
  // RecordUploadOutcome 13), which code built apart from this library relies on;
  // additions go after them.
  [[nodiscard]] virtual DatabaseStatus ListAllReports(std::vector<RecordWithState>* reports) = 0;

 private:
  friend class UploadingReport;
};

// True when `name` may be used as an attachment file name.
bool IsValidAttachmentName(const std::string& name);

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_CRASH_REPORT_DATABASE_H_
