// The report database on Windows: the locked metadata file and every operation.
#include "faultbay/client/crash_report_database_win.h"

#include <string.h>
#include <time.h>

#include <atomic>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/client/report_metrics.h"
#include "faultbay/util/directory_reader_win.h"
#include "faultbay/util/file_io_win.h"
#include "faultbay/util/file_writer_win.h"
#include "faultbay/util/filesystem_win.h"

namespace faultbay {

namespace {

constexpr wchar_t kMetadataFileName[] = L"metadata";
constexpr wchar_t kReportsDirectory[] = L"reports";
constexpr wchar_t kAttachmentsDirectory[] = L"attachments";
constexpr wchar_t kSettingsFileName[] = L"settings.dat";
constexpr wchar_t kDumpExtension[] = L".dmp";

std::atomic<CrashReportDatabaseWin::LockHeldHook> g_lock_held_hook{nullptr};

// A metadata file beyond this is not read (records of a database are small: pruning
// keeps it far below), so that a damaged or hostile length can't exhaust memory.
constexpr FileOffset kMaxMetadataFileSize = 256 << 20;

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

uint64_t FileTimeValue(const FILETIME& time) {
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// This process as a lease holder: its id and creation time.
const LeaseOwner& SelfAsLeaseHolder() {
  static const LeaseOwner self = [] {
    LeaseOwner owner;
    owner.process_id = GetCurrentProcessId();
    FILETIME creation, exit, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
      owner.process_creation_time = FileTimeValue(creation);
    } else {
      PLOG(ERROR) << "GetProcessTimes";
    }
    return owner;
  }();
  return self;
}

// Whether the process that took a lease still runs. A process id alone can be
// reused once its process has ended, so the creation time must match too. A process
// that exists but can't be queried (another user's) is taken as running: its lease
// then ends by age.
bool LeaseHolderRuns(const LeaseOwner& owner) {
  const LeaseOwner& self = SelfAsLeaseHolder();
  if (owner.process_id == self.process_id) {
    return owner.process_creation_time == self.process_creation_time;
  }
  HANDLE opened = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner.process_id);
  if (!opened) return GetLastError() == ERROR_ACCESS_DENIED;
  base::win::ScopedHandle process(opened);
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) return true;
  if (FileTimeValue(creation) != owner.process_creation_time) return false;
  DWORD code = 0;
  if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) return false;
  return true;
}

// Why the lease of `entry` (state kUploading) is over, or null while it holds.
const char* StrandedLeaseReason(const MetadataEntry& entry, int64_t now) {
  if (!entry.has_lease_owner) return "it names no holder";
  const int64_t taken = entry.lease_owner.lease_time;
  if (now - taken >= CrashReportDatabaseWin::kUploadLeaseLimitSeconds) {
    return "it is older than the lease limit";
  }
  // A clock set back by more than the limit would otherwise keep the lease for as
  // long again.
  if (taken - now >= CrashReportDatabaseWin::kUploadLeaseLimitSeconds) {
    return "it was taken too far in the future";
  }
  if (!LeaseHolderRuns(entry.lease_owner)) return "its holder no longer runs";
  return nullptr;
}

// Removes <attachments>\<uuid> and its files. A junction or directory link in its
// place is removed itself, never followed: its target lies outside the database.
void RemoveAttachmentsOf(const std::wstring& attachments_dir, const UUID& uuid) {
  std::wstring dir = JoinPath(attachments_dir, uuid.ToWString());
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    (void)LoggingRemoveDirectory(dir);
    return;
  }
  (void)RemoveDirectoryTree(dir);
}

}  // namespace

// MetadataFile ---------------------------------------------------------------------

// The metadata of one operation: the locked file and the records it held. Written
// back when destroyed, if an operation marked it dirty; then unlocked and closed.
class MetadataFile {
 public:
  struct Record {
    MetadataEntry entry;
    std::wstring file_path;  // <reports>\<entry.file_name>
  };

  MetadataFile(base::win::ScopedHandle file, std::wstring reports_dir,
               std::wstring attachments_dir)
      : file_(std::move(file)),
        reports_dir_(std::move(reports_dir)),
        attachments_dir_(std::move(attachments_dir)) {}
  MetadataFile(const MetadataFile&) = delete;
  MetadataFile& operator=(const MetadataFile&) = delete;
  ~MetadataFile() { (void)Release(); }

  // Writes the records back if the metadata is dirty, then unlocks and closes. False
  // when the write failed; the previous contents are then restored if possible.
  // Later calls do nothing and return true.
  [[nodiscard]] bool Release();

  // Reads every record. False (logged) when the file can't be read or is larger than
  // the read limit: the operation must then fail, and nothing may be written over
  // the file. A damaged file yields no records and a damaged record is left out
  // (logged); the file is left as it is unless the operation changes something.
  // Leases that are over (see kUploadLeaseLimitSeconds) are pending again.
  [[nodiscard]] bool Load();

  std::vector<Record>& records() { return records_; }
  void MarkDirty() { dirty_ = true; }

  // The first record with `uuid`, or null.
  [[nodiscard]] Record* Find(const UUID& uuid);
  // Finds `uuid` requiring `state` and checks its dump file: kOk with *record set;
  // kNotFound (missing, or another state), kBusy (leased) or kFileError (the dump
  // path is a directory).
  DatabaseStatus FindWithState(const UUID& uuid, ReportState state, Record** record);

  // The record as the interface hands it out, with its total size computed now.
  ReportRecord ToReportRecord(const Record& record) const;
  // The attachments directory of one report.
  std::wstring AttachmentsDirOf(const UUID& uuid) const {
    return JoinPath(attachments_dir_, uuid.ToWString());
  }

  void Append(const UUID& uuid, const std::wstring& dump_path, int64_t creation_time);

 private:
  [[nodiscard]] bool Write();
  // Puts the contents read by Load back after a failed write; returns false.
  [[nodiscard]] bool Restore();

  base::win::ScopedHandle file_;
  const std::wstring reports_dir_;
  const std::wstring attachments_dir_;
  std::vector<Record> records_;
  std::string original_;  // the file as Load found it
  bool dirty_ = false;
};

bool MetadataFile::Load() {
  records_.clear();
  original_.clear();
  HANDLE file = file_.get();
  FileOffset length = SeekFileHandle(file, 0, FileSeekOrigin::kEnd);
  if (length < 0) {
    LOG(ERROR) << "failed to find the end of the metadata";
    return false;
  }
  if (length == 0) return true;
  if (length > kMaxMetadataFileSize) {
    // Not read, and never replaced: an empty list written over it would lose every
    // report it holds.
    LOG(ERROR) << "metadata of " << length << " bytes is larger than the read limit of "
               << kMaxMetadataFileSize;
    return false;
  }
  if (SeekFileHandle(file, 0, FileSeekOrigin::kBegin) != 0) {
    LOG(ERROR) << "failed to rewind to read";
    return false;
  }
  // The whole file is read at once: it is decoded from memory, and kept so that a
  // failed rewrite can put it back.
  std::string image(static_cast<size_t>(length), '\0');
  FileOperationResult got = ReadFileHandle(file, image.data(), image.size());
  if (got < 0) {
    LOG(ERROR) << "failed to read the metadata";
    return false;
  }
  image.resize(static_cast<size_t>(got));
  original_ = image;
  std::vector<MetadataEntry> entries;
  if (!DecodeMetadataImage(image, &entries)) return true;
  records_.reserve(entries.size());
  const int64_t now = Now();
  for (MetadataEntry& entry : entries) {
    if (entry.state == ReportState::kUploading) {
      if (const char* reason = StrandedLeaseReason(entry, now)) {
        // Only in memory: the next change writes it, and until then every load
        // comes to the same conclusion.
        LOG(WARNING) << "upload lease of " << entry.uuid.ToString() << " is over ("
                     << reason << "); the report is pending again";
        entry.state = ReportState::kPending;
        entry.has_lease_owner = false;
        entry.lease_owner = LeaseOwner();
      }
    }
    Record record;
    record.file_path = JoinPath(reports_dir_, UTF8ToWide(entry.file_name));
    record.entry = std::move(entry);
    records_.push_back(std::move(record));
  }
  return true;
}

bool MetadataFile::Write() {
  HANDLE file = file_.get();
  if (SeekFileHandle(file, 0, FileSeekOrigin::kBegin) != 0) {
    LOG(ERROR) << "failed to rewind to write";
    return false;
  }
  if (!TruncateFileHandle(file)) {
    LOG(ERROR) << "failed to truncate";
    return Restore();
  }
  std::vector<MetadataEntry> entries;
  entries.reserve(records_.size());
  for (const Record& record : records_) {
    entries.push_back(record.entry);
    // Only the base name is stored; the path is rebuilt from the reports directory.
    entries.back().file_name = WideToUTF8(BaseName(record.file_path));
  }
  EncodedMetadata encoded = EncodeMetadata(entries);
  if (!WriteFileHandle(file, &encoded.header, sizeof(encoded.header))) {
    LOG(ERROR) << "failed to write header";
    return Restore();
  }
  if (entries.empty()) return true;
  if (!WriteFileHandle(file, encoded.records.data(), encoded.records.size())) {
    LOG(ERROR) << "failed to write records";
    return Restore();
  }
  if (!WriteFileHandle(file, encoded.string_table.data(), encoded.string_table.size())) {
    LOG(ERROR) << "failed to write string table";
    return Restore();
  }
  return true;
}

bool MetadataFile::Restore() {
  // A half-written file would be unreadable, and every report in it would be lost
  // (their dumps deleted as orphans later). Put the previous contents back instead:
  // they fit into the space the file already had, so this usually works even when the
  // disk is full. Only this operation's change is lost.
  if (SeekFileHandle(file_.get(), 0, FileSeekOrigin::kBegin) == 0 &&
      TruncateFileHandle(file_.get()) &&
      (original_.empty() || WriteFileHandle(file_.get(), original_.data(), original_.size()))) {
    LOG(ERROR) << "restored the previous metadata";
  } else {
    LOG(ERROR) << "failed to restore the previous metadata";
  }
  return false;
}

bool MetadataFile::Release() {
  if (!file_.is_valid()) return true;
  // A failed write is logged (and undone where possible).
  bool written = !dirty_ || Write();
  (void)UnlockFileHandle(file_.get());
  file_.Close();
  return written;
}

MetadataFile::Record* MetadataFile::Find(const UUID& uuid) {
  for (Record& record : records_) {
    if (record.entry.uuid == uuid) return &record;
  }
  return nullptr;
}

DatabaseStatus MetadataFile::FindWithState(const UUID& uuid, ReportState state,
                                           Record** found) {
  Record* record = Find(uuid);
  if (!record) return DatabaseStatus::kNotFound;
  if (record->entry.state != state) {
    return record->entry.state == ReportState::kUploading ? DatabaseStatus::kBusy
                                                          : DatabaseStatus::kNotFound;
  }
  DWORD attributes = GetFileAttributesW(record->file_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return DatabaseStatus::kNotFound;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return DatabaseStatus::kFileError;
  *found = record;
  return DatabaseStatus::kOk;
}

ReportRecord MetadataFile::ToReportRecord(const Record& record) const {
  ReportRecord out;
  out.uuid = record.entry.uuid;
  out.file_path = record.file_path;
  out.server_id = record.entry.server_id;
  out.creation_time = record.entry.creation_time;
  out.uploaded = record.entry.uploaded;
  out.last_attempt_time = record.entry.last_attempt_time;
  out.attempt_count = record.entry.attempt_count;
  out.requested_by_user = record.entry.requested_by_user;
  out.total_size = GetFileSize(record.file_path).value_or(0) +
                   GetDirectorySize(AttachmentsDirOf(record.entry.uuid));
  return out;
}

void MetadataFile::Append(const UUID& uuid, const std::wstring& dump_path,
                          int64_t creation_time) {
  Record record;
  record.entry.uuid = uuid;
  record.entry.file_name = WideToUTF8(BaseName(dump_path));
  record.entry.creation_time = creation_time;
  record.entry.state = ReportState::kPending;
  record.file_path = dump_path;
  records_.push_back(std::move(record));
  MarkDirty();
}

// CrashReportDatabase factory ------------------------------------------------------

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::Create(const std::wstring& path,
                                                                 bool may_create) {
  return CrashReportDatabaseWin::Open(path, may_create);
}

// CrashReportDatabaseWin -----------------------------------------------------------

CrashReportDatabaseWin::CrashReportDatabaseWin(const std::wstring& base_dir)
    : base_dir_(base_dir),
      reports_dir_(JoinPath(base_dir, kReportsDirectory)),
      attachments_dir_(JoinPath(base_dir, kAttachmentsDirectory)),
      settings_(JoinPath(base_dir, kSettingsFileName)) {}

CrashReportDatabaseWin::~CrashReportDatabaseWin() = default;

std::unique_ptr<CrashReportDatabaseWin> CrashReportDatabaseWin::Open(
    const std::wstring& base_dir, bool may_create) {
  if (base_dir.empty()) {
    LOG(ERROR) << "empty database path";
    return nullptr;
  }
  if (!LoggingCreateDirectory(base_dir, may_create)) return nullptr;
  if (!LoggingCreateDirectory(JoinPath(base_dir, kReportsDirectory), may_create)) {
    return nullptr;
  }
  if (!LoggingCreateDirectory(JoinPath(base_dir, kAttachmentsDirectory), may_create)) {
    return nullptr;
  }
  return std::make_unique<CrashReportDatabaseWin>(base_dir);
}

void CrashReportDatabaseWin::SetLockHeldHookForTesting(LockHeldHook hook) {
  g_lock_held_hook.store(hook);
}

std::unique_ptr<MetadataFile> CrashReportDatabaseWin::AcquireMetadata() {
  std::wstring path = JoinPath(base_dir_, kMetadataFileName);
  base::win::ScopedHandle file =
      OpenFileForReadAndWrite(path, FileWriteMode::kReuseOrCreate, FileSharing::kReadWrite);
  if (!file.is_valid()) return nullptr;
  if (!LockFileHandle(file.get(), FileLocking::kExclusive)) return nullptr;
  auto metadata =
      std::make_unique<MetadataFile>(std::move(file), reports_dir_, attachments_dir_);
  if (LockHeldHook hook = g_lock_held_hook.load()) hook(base_dir_);
  if (!metadata->Load()) return nullptr;
  return metadata;
}

void CrashReportDatabaseWin::EnsureSettingsInitialized() {
  absl::call_once(settings_once_, [this] { (void)settings_.Initialize(); });
}

Settings* CrashReportDatabaseWin::GetSettingsObject() {
  EnsureSettingsInitialized();
  return &settings_;
}

DatabaseStatus CrashReportDatabaseWin::PrepareNewCrashReport(
    std::unique_ptr<ReportDraft>* draft) {
  auto fresh = std::make_unique<ReportDraft>();
  if (!fresh->Initialize(reports_dir_, attachments_dir_, this)) {
    return DatabaseStatus::kFileError;
  }
  *draft = std::move(fresh);
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::FinishedWritingCrashReport(
    std::unique_ptr<ReportDraft> draft, UUID* uuid) {
  CHECK(draft);
  std::unique_ptr<MetadataFile> metadata = AcquireMetadata();
  // Without metadata the draft is destroyed on return, which deletes its files.
  if (!metadata) return DatabaseStatus::kDatabaseFailure;
  metadata->Append(draft->ReportId(), draft->dump_path(), Now());
  // The record must be on disk before the files are disarmed: a report whose record
  // could not be written would otherwise be announced as committed and then lost as
  // an orphan. On failure the draft is destroyed on return and deletes its files.
  if (!metadata->Release()) return DatabaseStatus::kDatabaseFailure;
  draft->DisarmForCommit();
  *uuid = draft->ReportId();
  RecordReportPending(PendingReason::kNewReport);
  FileOffset size = draft->DumpWriter()->Seek(0, FileSeekOrigin::kEnd);
  RecordReportSize(size > 0 ? static_cast<uint64_t>(size) : 0);
  draft.reset();
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::FindReport(const UUID& uuid, ReportRecord* report) {
  std::unique_ptr<MetadataFile> metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseFailure;
  MetadataFile::Record* record = metadata->Find(uuid);
  if (!record) return DatabaseStatus::kNotFound;
  DWORD attributes = GetFileAttributesW(record->file_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return DatabaseStatus::kNotFound;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return DatabaseStatus::kFileError;
  *report = metadata->ToReportRecord(*record);
  return DatabaseStatus::kOk;
}

namespace {

DatabaseStatus ListInState(std::unique_ptr<MetadataFile> metadata, ReportState state,
                           std::vector<ReportRecord>* reports) {
  reports->clear();
  if (!metadata) return DatabaseStatus::kDatabaseFailure;
  for (const MetadataFile::Record& record : metadata->records()) {
    if (record.entry.state != state) continue;
    DWORD attributes = GetFileAttributesW(record.file_path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      continue;
    }
    reports->push_back(metadata->ToReportRecord(record));
  }
  return DatabaseStatus::kOk;
}

}  // namespace

DatabaseStatus CrashReportDatabaseWin::ListPendingReports(std::vector<ReportRecord>* reports) {
  return ListInState(AcquireMetadata(), ReportState::kPending, reports);
}

DatabaseStatus CrashReportDatabaseWin::ListCompletedReports(
    std::vector<ReportRecord>* reports) {
  return ListInState(AcquireMetadata(), ReportState::kCompleted, reports);
}

DatabaseStatus CrashReportDatabaseWin::ListAllReports(std::vector<RecordWithState>* reports) {
  reports->clear();
  std::unique_ptr<MetadataFile> metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseFailure;
  for (const MetadataFile::Record& record : metadata->records()) {
    DWORD attributes = GetFileAttributesW(record.file_path.c_str());
    bool dump_exists =
        attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    reports->push_back({metadata->ToReportRecord(record), record.entry.state, dump_exists});
  }
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::AcquireForUpload(
    const UUID& uuid, std::unique_ptr<const UploadingReport>* report, bool record_metrics) {
  // A lease still held in *report must be released before the metadata is locked:
  // its release is itself a database operation.
  report->reset();
  std::unique_ptr<UploadingReport> lease;
  {
    std::unique_ptr<MetadataFile> metadata = AcquireMetadata();
    if (!metadata) return DatabaseStatus::kDatabaseFailure;
    MetadataFile::Record* record = nullptr;
    DatabaseStatus status = metadata->FindWithState(uuid, ReportState::kPending, &record);
    if (status != DatabaseStatus::kOk) return status;
    lease = std::make_unique<UploadingReport>();
    // The files are opened before the state changes: a dump that can't be opened
    // leaves the report pending, where SkipUpload can retire it, instead of leased to
    // nobody for good.
    if (!lease->Initialize(metadata->ToReportRecord(*record),
                           metadata->AttachmentsDirOf(uuid))) {
      return DatabaseStatus::kFileError;
    }
    LeaseOwner owner = SelfAsLeaseHolder();
    owner.lease_time = Now();
    record->entry.state = ReportState::kUploading;
    record->entry.has_lease_owner = true;
    record->entry.lease_owner = owner;
    metadata->MarkDirty();
    // Written and unlocked here, before the lease can reach anyone who might release
    // it. A lease whose state did not reach the disk is no lease: another uploader
    // could take the same report. It is destroyed unattached, recording nothing.
    if (!metadata->Release()) return DatabaseStatus::kDatabaseFailure;
    lease->SetLeaseTime(owner.lease_time);
  }
  lease->Attach(this, record_metrics);
  *report = std::move(lease);
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::SkipUpload(const UUID& uuid, SkipReason reason) {
  RecordUploadSkipped(reason);
  std::unique_ptr<MetadataFile> metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseFailure;
  MetadataFile::Record* record = nullptr;
  DatabaseStatus status = metadata->FindWithState(uuid, ReportState::kPending, &record);
  if (status != DatabaseStatus::kOk) return status;
  record->entry.state = ReportState::kCompleted;
  record->entry.requested_by_user = false;
  metadata->MarkDirty();
  return metadata->Release() ? DatabaseStatus::kOk : DatabaseStatus::kDatabaseFailure;
}

DatabaseStatus CrashReportDatabaseWin::RemoveReport(const UUID& uuid) {
  std::unique_ptr<MetadataFile> metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseFailure;
  std::vector<MetadataFile::Record>& records = metadata->records();
  auto it = records.begin();
  while (it != records.end() && it->entry.uuid != uuid) ++it;
  if (it == records.end()) return DatabaseStatus::kNotFound;
  std::wstring dump_path = it->file_path;
  records.erase(it);
  metadata->MarkDirty();
  // The files go only once the record is gone from the disk: a record whose write
  // failed keeps its dump.
  if (!metadata->Release()) return DatabaseStatus::kDatabaseFailure;
  if (!LoggingRemoveFile(dump_path)) return DatabaseStatus::kFileError;
  RemoveAttachmentsOf(attachments_dir_, uuid);
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::RequestUserUpload(const UUID& uuid) {
  std::unique_ptr<MetadataFile> metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseFailure;
  MetadataFile::Record* record = nullptr;
  DatabaseStatus status = metadata->FindWithState(uuid, ReportState::kCompleted, &record);
  if (status == DatabaseStatus::kBusy || status == DatabaseStatus::kFileError) return status;
  if (status != DatabaseStatus::kOk) {
    status = metadata->FindWithState(uuid, ReportState::kPending, &record);
    if (status != DatabaseStatus::kOk) return status;
  }
  if (record->entry.uploaded) return DatabaseStatus::kAlreadyUploaded;
  record->entry.requested_by_user = true;
  record->entry.state = ReportState::kPending;
  metadata->MarkDirty();
  if (!metadata->Release()) return DatabaseStatus::kDatabaseFailure;
  RecordReportPending(PendingReason::kUserRequest);
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::RecordUploadOutcome(const UploadingReport* report,
                                                           bool successful,
                                                           const std::string& server_id) {
  if (report->record_metrics()) RecordUploadAttempt(successful);
  std::unique_ptr<MetadataFile> metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseFailure;
  MetadataFile::Record* record = nullptr;
  DatabaseStatus status =
      metadata->FindWithState(report->uuid, ReportState::kUploading, &record);
  if (status != DatabaseStatus::kOk) return DatabaseStatus::kNotFound;
  // Only the lease's own holder settles it: a lease that ran out may have been taken
  // by another uploader since.
  LeaseOwner mine = SelfAsLeaseHolder();
  mine.lease_time = report->lease_time();
  if (!record->entry.has_lease_owner || !(record->entry.lease_owner == mine)) {
    LOG(WARNING) << "upload lease of " << report->uuid.ToString()
                 << " is held by another uploader now; its outcome is not recorded";
    return DatabaseStatus::kNotFound;
  }
  int64_t now = Now();
  record->entry.uploaded = successful;
  record->entry.server_id = server_id;
  record->entry.last_attempt_time = now;
  record->entry.attempt_count += 1;
  if (successful) {
    record->entry.state = ReportState::kCompleted;
    record->entry.requested_by_user = false;
  } else {
    record->entry.state = ReportState::kPending;
    record->entry.requested_by_user = report->requested_by_user;
  }
  record->entry.has_lease_owner = false;
  record->entry.lease_owner = LeaseOwner();
  metadata->MarkDirty();
  // Settings lock inside the metadata lock: always in this order.
  EnsureSettingsInitialized();
  const bool settings_stored = settings_.StoreLastAttemptTime(now);
  if (!metadata->Release()) return DatabaseStatus::kDatabaseFailure;
  return settings_stored ? DatabaseStatus::kOk : DatabaseStatus::kDatabaseFailure;
}

int CrashReportDatabaseWin::CleanStaleFiles(int64_t lockfile_ttl) {
  DirectoryReader reports;
  if (!reports.Open(reports_dir_)) return 0;
  int64_t now = Now();
  std::unique_ptr<MetadataFile> metadata = AcquireMetadata();
  if (!metadata) return -1;
  int removed = 0;

  // 1. Old dump files that no record claims (drafts abandoned by a crashed handler,
  // files orphaned by a damaged metadata file).
  std::wstring name;
  while (reports.NextFile(&name) == DirectoryReader::Result::kSuccess) {
    std::wstring path = JoinPath(reports_dir_, name);
    std::optional<int64_t> written = GetLastWriteTime(path);
    if (!written || *written > now - lockfile_ttl) continue;
    UUID uuid;
    if (!uuid.InitializeFromString(RemoveFinalExtension(name))) continue;
    MetadataFile::Record* record = metadata->Find(uuid);
    if (record && PathExists(record->file_path)) continue;
    DWORD attributes = GetFileAttributesW(path.c_str());
    bool reparse_dir = attributes != INVALID_FILE_ATTRIBUTES &&
                       (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                       (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (reparse_dir) {
      (void)LoggingRemoveDirectory(path);
    } else {
      (void)LoggingRemoveFile(path);
    }
    ++removed;
    RemoveAttachmentsOf(attachments_dir_, uuid);
  }

  // 2. Records whose dump file is gone (or is not a plain file any more).
  std::vector<MetadataFile::Record>& records = metadata->records();
  for (auto it = records.begin(); it != records.end();) {
    if (IsRegularFile(it->file_path)) {
      ++it;
      continue;
    }
    it = records.erase(it);
    metadata->MarkDirty();
    ++removed;
  }

  // 3. Attachment directories whose dump file is gone. Not counted.
  DirectoryReader attachments;
  if (attachments.Open(attachments_dir_)) {
    while (attachments.NextFile(&name) == DirectoryReader::Result::kSuccess) {
      std::wstring path = JoinPath(attachments_dir_, name);
      if (!IsDirectory(path, /*allow_reparse_point=*/false)) continue;
      UUID uuid;
      if (!uuid.InitializeFromString(name)) {
        LOG(ERROR) << "unexpected attachment dir name " << WideToUTF8(name);
        continue;
      }
      if (IsRegularFile(JoinPath(reports_dir_, uuid.ToWString() + kDumpExtension))) continue;
      RemoveAttachmentsOf(attachments_dir_, uuid);
    }
  }
  if (!metadata->Release()) {
    LOG(ERROR) << "CleanStaleFiles: the removal of vanished reports did not reach the disk";
    return -1;
  }
  return removed;
}

}  // namespace faultbay
