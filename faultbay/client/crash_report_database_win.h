// CrashReportDatabaseWin: the report database over one locked metadata file.
//
// Every operation opens <base>\metadata, takes an exclusive LockFileEx lock over the
// whole file, loads every record, works on them in memory and, if it changed
// anything, rewrites the whole file before unlocking: through <base>\metadata.journal
// first, then over the old bytes, its end set last, so that a process that dies
// inside the write leaves the old records or a journal of the new ones. The lock is
// per handle and is released by the system when a process ends, so a process that
// dies inside an operation never leaves the database locked. A metadata file that
// can't be read in full is kept aside (metadata.damaged-<time>) and its reports are
// rebuilt from the dump files (README, "File formats").
//
// Most code uses the CrashReportDatabase interface and CrashReportDatabase::Create;
// this header is for tests and tools that need the implementation's extras.
#ifndef FAULTBAY_CLIENT_CRASH_REPORT_DATABASE_WIN_H_
#define FAULTBAY_CLIENT_CRASH_REPORT_DATABASE_WIN_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/call_once.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/metadata_file_format.h"
#include "faultbay/client/settings.h"

namespace faultbay {

class MetadataFile;

class CrashReportDatabaseWin final : public CrashReportDatabase {
 public:
  // An upload lease (state kUploading) names its holder: the process id with that
  // process's creation time, and the time it was taken. A lease is over, and its
  // report pending again, as soon as its holder no longer runs (killed, crashed, or
  // ended with its last write rolled back), when it names no holder (written by an
  // older version), or once it is this old: an upload that takes longer than an hour
  // has stalled, and its report is offered to the next uploader. The holder of a
  // lease that ran out can no longer record its outcome (kNotFound).
  static constexpr int64_t kUploadLeaseLimitSeconds = 3600;

  // Use Create(): it checks and creates the directories first.
  explicit CrashReportDatabaseWin(const std::wstring& base_dir);
  ~CrashReportDatabaseWin() override;

  // Checks (and with `may_create`, creates) the base, "reports" and "attachments"
  // directories. Null on failure.
  [[nodiscard]] static std::unique_ptr<CrashReportDatabaseWin> Open(const std::wstring& base_dir,
                                                                    bool may_create);

  Settings* GetSettingsObject() override;
  [[nodiscard]] DatabaseStatus PrepareNewCrashReport(std::unique_ptr<ReportDraft>* draft) override;
  [[nodiscard]] DatabaseStatus FinishedWritingCrashReport(std::unique_ptr<ReportDraft> draft,
                                                          UUID* uuid) override;
  [[nodiscard]] DatabaseStatus FindReport(const UUID& uuid, ReportRecord* report) override;
  [[nodiscard]] DatabaseStatus ListPendingReports(std::vector<ReportRecord>* reports) override;
  [[nodiscard]] DatabaseStatus ListCompletedReports(std::vector<ReportRecord>* reports) override;
  [[nodiscard]] DatabaseStatus AcquireForUpload(const UUID& uuid,
                                                std::unique_ptr<const UploadingReport>* report,
                                                bool record_metrics) override;
  [[nodiscard]] DatabaseStatus SkipUpload(const UUID& uuid, SkipReason reason) override;
  [[nodiscard]] DatabaseStatus RemoveReport(const UUID& uuid) override;
  [[nodiscard]] DatabaseStatus RequestUserUpload(const UUID& uuid) override;
  int CleanStaleFiles(int64_t lockfile_ttl) override;
  std::wstring BaseDirectory() override { return base_dir_; }

  [[nodiscard]] DatabaseStatus ListAllReports(std::vector<RecordWithState>* reports) override;

  // For programs that would rather give up than wait (the database tool): from now
  // on every operation waits at most `limit_ms` for the metadata lock, and for an
  // open that another handle's sharing refuses, then fails (kDatabaseFailure, or 0
  // from CleanStaleFiles) with MetadataWasBusyOnThisThread() true. 0, the default,
  // waits without bound, as the crash handler does.
  void SetMetadataWaitLimit(uint32_t limit_ms) { wait_limit_ms_ = limit_ms; }
  // Whether the last operation of any database on this thread failed because the
  // metadata stayed busy past the wait limit.
  static bool MetadataWasBusyOnThisThread();

  // Test seam: called on the operating thread right after the metadata lock is
  // taken, with the database's base directory. Null (the default) does nothing.
  using LockHeldHook = void (*)(const std::wstring& base_dir);
  static void SetLockHeldHookForTesting(LockHeldHook hook);

 protected:
  [[nodiscard]] DatabaseStatus RecordUploadOutcome(const UploadingReport* report, bool successful,
                                                   const std::string& server_id) override;

 private:
  // Opens, locks and loads the metadata; null on failure (logged).
  [[nodiscard]] std::unique_ptr<MetadataFile> AcquireMetadata();
  void EnsureSettingsInitialized();

  const std::wstring base_dir_;
  const std::wstring reports_dir_;
  const std::wstring attachments_dir_;
  Settings settings_;
  absl::once_flag settings_once_;
  std::atomic<uint32_t> wait_limit_ms_{0};
};

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_CRASH_REPORT_DATABASE_WIN_H_
