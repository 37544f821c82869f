// The report database on Windows: the locked metadata file and every operation.
#include "faultbay/client/crash_report_database_win.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/client/damaged_file_copy_win.h"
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
constexpr wchar_t kJournalSuffix[] = L".journal";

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
//
// A rewrite never leaves an empty or half file behind: the new image first goes to
// the journal (<metadata>.journal, flushed), then over the old bytes of the metadata
// file, whose end is set behind it only then; the journal goes last. A process that
// dies anywhere in between leaves either the old file or a journal from which the
// next operation completes the write (Load). A metadata file that can't be read in
// full is never written over: a copy of it is kept beside it first, and its reports
// are rebuilt from the readable records and the dump files (Recover).
class MetadataFile {
 public:
  struct Record {
    MetadataEntry entry;
    std::wstring file_path;  // <reports>\<entry.file_name>
  };

  MetadataFile(base::win::ScopedHandle file, std::wstring metadata_path,
               std::wstring reports_dir, std::wstring attachments_dir)
      : file_(std::move(file)),
        metadata_path_(std::move(metadata_path)),
        reports_dir_(std::move(reports_dir)),
        attachments_dir_(std::move(attachments_dir)) {}
  MetadataFile(const MetadataFile&) = delete;
  MetadataFile& operator=(const MetadataFile&) = delete;
  ~MetadataFile() { (void)Release(); }

  // Writes the records back if the metadata is dirty, then unlocks and closes. False
  // when the write failed; the previous contents are then restored if possible (if
  // not, the next operation completes the write from the journal). Later calls do
  // nothing and return true.
  [[nodiscard]] bool Release();

  // Reads every record. False (logged) when the file can't be read (a failed or
  // short read, a journal that can't be settled) or is larger than the read limit:
  // the operation must then fail, and nothing may be written over the file. A file
  // that is damaged as a whole, or holds damaged records, is kept aside and its
  // reports rebuilt (Recover); false when it could not be kept aside. Leases that are
  // over (see kUploadLeaseLimitSeconds) are pending again.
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
  std::wstring JournalPath() const { return metadata_path_ + kJournalSuffix; }
  // The whole metadata file. False (logged) when it can't be read in full.
  [[nodiscard]] bool ReadImage(std::string* image);
  // Completes (or discards) what an interrupted rewrite left in the journal; *image
  // is then the metadata as it stands. False (logged) when that can't be decided or
  // done: the operation must not touch the file.
  [[nodiscard]] bool SettleJournal(std::string* image);
  void RemoveJournal();
  [[nodiscard]] bool WriteJournal(const std::string& image);
  // `image` over the metadata file from offset 0, then its end, then a flush.
  [[nodiscard]] bool WriteImage(std::string_view image);
  [[nodiscard]] bool Write();
  // Puts the contents read by Load back after a failed write.
  [[nodiscard]] bool Restore();
  // Keeps `image` (damaged) aside and adds a record for every dump file that no
  // readable record accounts for. False when the copy could not be kept.
  [[nodiscard]] bool Recover(const std::string& image, bool decoded, size_t damaged);

  base::win::ScopedHandle file_;
  const std::wstring metadata_path_;
  const std::wstring reports_dir_;
  const std::wstring attachments_dir_;
  std::vector<Record> records_;
  std::string original_;  // the file as Load found it
  bool dirty_ = false;
};

bool MetadataFile::ReadImage(std::string* image) {
  image->clear();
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
  image->resize(static_cast<size_t>(length));
  FileOperationResult got = ReadFileHandle(file, image->data(), image->size());
  if (got < 0) {
    LOG(ERROR) << "failed to read the metadata";
    return false;
  }
  if (got != length) {
    // Under the lock nobody changes the file, so this is a failed read, not a
    // shorter file: taking it for damage would rebuild a file that is fine.
    LOG(ERROR) << "short read of the metadata: " << got << " of " << length << " bytes";
    return false;
  }
  return true;
}

void MetadataFile::RemoveJournal() {
  if (!DeleteFileW(JournalPath().c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    // Harmless: the next operation finds the metadata equal to the journal's image.
    PLOG(ERROR) << "DeleteFile " << WideToUTF8(JournalPath());
  }
}

bool MetadataFile::SettleJournal(std::string* image) {
  const std::wstring journal_path = JournalPath();
  if (GetFileAttributesW(journal_path.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  std::string bytes;
  {
    base::win::ScopedHandle journal = OpenFileForRead(journal_path, FileSharing::kRead);
    if (!journal.is_valid()) {
      LOG(ERROR) << "the metadata journal can't be read; the metadata is left as it is";
      return false;
    }
    FileOffset length = SeekFileHandle(journal.get(), 0, FileSeekOrigin::kEnd);
    if (length < 0 || length > kMaxMetadataFileSize + FileOffset{sizeof(MetadataJournalHeader)} ||
        SeekFileHandle(journal.get(), 0, FileSeekOrigin::kBegin) != 0) {
      LOG(ERROR) << "the metadata journal can't be read; the metadata is left as it is";
      return false;
    }
    bytes.resize(static_cast<size_t>(length));
    if (ReadFileHandle(journal.get(), bytes.data(), bytes.size()) != length) {
      LOG(ERROR) << "the metadata journal can't be read; the metadata is left as it is";
      return false;
    }
  }
  MetadataJournalHeader header;
  std::string_view target;
  if (!DecodeMetadataJournal(bytes, &header, &target)) {
    // The journal is complete and flushed before the metadata is touched.
    LOG(WARNING) << "discarded an incomplete metadata journal; the write it began had "
                    "not reached the metadata";
    RemoveJournal();
    return true;
  }
  if (*image == target) {
    RemoveJournal();  // the write was complete; only the journal's removal was cut
    return true;
  }
  const bool untouched =
      image->size() == header.base_size && MetadataCrc(*image) == header.base_crc;
  const bool end_not_set = image->size() > target.size() &&
                           std::string_view(*image).substr(0, target.size()) == target;
  bool interrupted = untouched || end_not_set;
  if (!interrupted) {
    // Neither the old nor the new image: a write cut in the middle, or a file
    // written since by a program that keeps no journal (an older version) after the
    // interruption. Only the first leaves a file that does not decode cleanly.
    std::vector<MetadataEntry> entries;
    size_t damaged = 0;
    interrupted = !DecodeMetadataImage(*image, &entries, &damaged) || damaged != 0;
  }
  if (!interrupted) {
    LOG(WARNING) << "ignored a metadata journal older than the metadata (written since "
                    "without one)";
    RemoveJournal();
    return true;
  }
  if (!WriteImage(target)) {
    LOG(ERROR) << "failed to complete an interrupted metadata write from "
               << WideToUTF8(journal_path);
    return false;
  }
  LOG(WARNING) << "completed an interrupted metadata write from " << WideToUTF8(journal_path);
  image->assign(target.data(), target.size());
  RemoveJournal();
  return true;
}

bool MetadataFile::Load() {
  records_.clear();
  original_.clear();
  std::string image;
  if (!ReadImage(&image) || !SettleJournal(&image)) return false;
  original_ = image;
  if (image.empty()) return true;
  std::vector<MetadataEntry> entries;
  size_t damaged = 0;
  const bool decoded = DecodeMetadataImage(image, &entries, &damaged);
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
  if (decoded && damaged == 0) return true;
  return Recover(image, decoded, damaged);
}

namespace {

// The record slots of a damaged image that still look like records (a known state,
// known attribute bits, zero reserved bytes), sorted by UUID: what the damaged file
// can still tell about a report whose dump is found again.
std::vector<MetadataFileRecord> SalvageableSlots(const std::string& image) {
  std::vector<MetadataFileRecord> slots;
  constexpr uint8_t kKnownAttributes = MetadataFileRecord::kAttributeUploaded |
                                       MetadataFileRecord::kAttributeUploadExplicitlyRequested |
                                       MetadataFileRecord::kAttributeLeaseOwner;
  for (size_t offset = sizeof(MetadataFileHeader);
       offset + sizeof(MetadataFileRecord) <= image.size(); offset += sizeof(MetadataFileRecord)) {
    MetadataFileRecord slot;
    memcpy(&slot, image.data() + offset, sizeof(slot));
    if (slot.state > static_cast<uint32_t>(ReportState::kCompleted) ||
        (slot.attributes & ~kKnownAttributes) != 0 || slot.reserved[0] != 0 ||
        slot.reserved[1] != 0 || slot.reserved[2] != 0 || slot.attempt_count < 0) {
      continue;
    }
    slots.push_back(slot);
  }
  std::stable_sort(slots.begin(), slots.end(),
                   [](const MetadataFileRecord& a, const MetadataFileRecord& b) {
                     return a.uuid < b.uuid;
                   });
  return slots;
}

const MetadataFileRecord* FindSlot(const std::vector<MetadataFileRecord>& slots,
                                   const UUID& uuid) {
  auto it = std::lower_bound(
      slots.begin(), slots.end(), uuid,
      [](const MetadataFileRecord& slot, const UUID& key) { return slot.uuid < key; });
  return it != slots.end() && it->uuid == uuid ? &*it : nullptr;
}

}  // namespace

bool MetadataFile::Recover(const std::string& image, bool decoded, size_t damaged) {
  std::vector<UUID> known;
  known.reserve(records_.size());
  for (const Record& record : records_) known.push_back(record.entry.uuid);
  std::sort(known.begin(), known.end());
  const std::vector<MetadataFileRecord> slots = SalvageableSlots(image);

  // Every dump file that no readable record accounts for is a report again. Its
  // state comes from its slot in the damaged file when that slot still reads as a
  // record: an uploaded (or skipped) report is not sent again, and a leased one is
  // pending. Without such a slot nothing says it was ever uploaded, and it is
  // pending: a report sent twice costs the server a duplicate, a report never sent
  // is lost.
  std::vector<Record> rebuilt;
  size_t completed = 0;
  DirectoryReader reports;
  // Without the full listing the rebuilt file would leave dumps without records, for
  // the clean-up to delete: nothing is written then, and the operation fails.
  if (!reports.Open(reports_dir_)) {
    LOG(ERROR) << "the metadata can't be read in full and the reports can't be listed; "
                  "nothing is written over it";
    return false;
  }
  {
    std::wstring name;
    DirectoryReader::Result next;
    while ((next = reports.NextFile(&name)) != DirectoryReader::Result::kNoMoreFiles) {
      if (next == DirectoryReader::Result::kError) {
        LOG(ERROR) << "the metadata can't be read in full and the reports can't be "
                      "listed; nothing is written over it";
        return false;
      }
      if (name.size() <= 4 || name.compare(name.size() - 4, 4, kDumpExtension) != 0) continue;
      UUID uuid;
      if (!uuid.InitializeFromString(RemoveFinalExtension(name))) continue;
      if (std::binary_search(known.begin(), known.end(), uuid)) continue;
      const std::wstring path = JoinPath(reports_dir_, name);
      // A dump that a writer still holds open is a report being written, which its
      // writer commits itself (a directory does not open either).
      base::win::ScopedHandle dump = OpenFileForRead(path, FileSharing::kRead, /*quiet=*/true);
      if (!dump.is_valid()) continue;
      FILETIME created;
      if (!GetFileTime(dump.get(), &created, nullptr, nullptr)) continue;
      Record record;
      record.entry.uuid = uuid;
      record.entry.file_name = WideToUTF8(name);
      record.entry.creation_time = FileTimeToUnixSeconds(FileTimeValue(created));
      record.entry.state = ReportState::kPending;
      if (const MetadataFileRecord* slot = FindSlot(slots, uuid)) {
        record.entry.attempt_count = slot->attempt_count;
        record.entry.last_attempt_time = slot->last_attempt_time;
        if (slot->state == static_cast<uint32_t>(ReportState::kCompleted)) {
          record.entry.state = ReportState::kCompleted;
          record.entry.uploaded = (slot->attributes & MetadataFileRecord::kAttributeUploaded) != 0;
          ++completed;
        } else {
          record.entry.requested_by_user =
              (slot->attributes & MetadataFileRecord::kAttributeUploadExplicitlyRequested) != 0;
        }
      }
      record.file_path = path;
      rebuilt.push_back(std::move(record));
    }
  }
  std::stable_sort(rebuilt.begin(), rebuilt.end(), [](const Record& a, const Record& b) {
    return a.entry.creation_time < b.entry.creation_time;
  });
  std::optional<std::wstring> kept = KeepDamagedCopy(metadata_path_, image);
  if (!kept) {
    LOG(ERROR) << "the metadata can't be read in full and could not be kept aside; "
                  "nothing is written over it";
    return false;
  }
  const size_t readable = records_.size();
  for (Record& record : rebuilt) records_.push_back(std::move(record));
  MarkDirty();
  LOG(ERROR) << "the metadata could not be read in full ("
             << (decoded ? std::to_string(damaged) + " damaged record(s)" : "damaged as a whole")
             << "); kept it as " << WideToUTF8(*kept) << ", kept " << readable
             << " readable record(s) and rebuilt " << rebuilt.size()
             << " report(s) from their dump files (" << completed
             << " of them completed according to the damaged file)";
  return true;
}

bool MetadataFile::WriteImage(std::string_view image) {
  HANDLE file = file_.get();
  if (SeekFileHandle(file, 0, FileSeekOrigin::kBegin) != 0) {
    LOG(ERROR) << "failed to rewind to write";
    return false;
  }
  if (!WriteFileHandle(file, image.data(), image.size())) {
    LOG(ERROR) << "failed to write the metadata";
    return false;
  }
  // Only now: a file cut first would be empty until the write is done.
  if (!TruncateFileHandle(file)) {
    LOG(ERROR) << "failed to set the end of the metadata";
    return false;
  }
  if (!FlushFileHandle(file)) {
    LOG(ERROR) << "failed to flush the metadata";
    return false;
  }
  return true;
}

bool MetadataFile::WriteJournal(const std::string& image) {
  const std::wstring journal_path = JournalPath();
  std::string bytes = EncodeMetadataJournal(image, original_);
  bool written = false;
  {
    base::win::ScopedHandle journal =
        OpenFileForWrite(journal_path, FileWriteMode::kTruncateOrCreate, FileSharing::kRead);
    written = journal.is_valid() && WriteFileHandle(journal.get(), bytes.data(), bytes.size()) &&
              FlushFileHandle(journal.get());
  }
  if (!written) {
    LOG(ERROR) << "failed to write the metadata journal " << WideToUTF8(journal_path)
               << "; the metadata is unchanged";
    RemoveJournal();
  }
  return written;
}

bool MetadataFile::Write() {
  std::vector<MetadataEntry> entries;
  entries.reserve(records_.size());
  for (const Record& record : records_) {
    entries.push_back(record.entry);
    // Only the base name is stored; the path is rebuilt from the reports directory.
    entries.back().file_name = WideToUTF8(BaseName(record.file_path));
  }
  const std::string image = EncodeMetadataImage(entries);
  if (!WriteJournal(image)) return false;
  if (!WriteImage(image)) {
    if (Restore()) {
      RemoveJournal();
    } else {
      LOG(ERROR) << "the next operation completes the write from "
                 << WideToUTF8(JournalPath());
    }
    return false;
  }
  RemoveJournal();
  return true;
}

bool MetadataFile::Restore() {
  // The previous contents fit into the space the file already had (nothing was cut
  // before the write), so this usually works even when the disk is full. Only this
  // operation's change is lost.
  if (WriteImage(original_)) {
    LOG(ERROR) << "restored the previous metadata";
    return true;
  }
  LOG(ERROR) << "failed to restore the previous metadata";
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

namespace {

thread_local bool t_metadata_was_busy = false;

// Opens and locks the metadata like AcquireMetadata, but gives up after `limit_ms`
// while another handle holds the lock or refuses the open by its sharing. An empty
// handle on failure; *busy tells a timeout from another failure (logged).
base::win::ScopedHandle OpenAndLockWithin(const std::wstring& path, uint32_t limit_ms,
                                          bool* busy) {
  *busy = false;
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  for (;;) {
    base::win::ScopedHandle file = OpenFileForReadAndWrite(path, FileWriteMode::kReuseOrCreate,
                                                           FileSharing::kReadWrite, /*quiet=*/true);
    DWORD error = GetLastError();
    if (file.is_valid()) {
      OVERLAPPED overlapped = {};
      if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     0xFFFFFFFF, 0xFFFFFFFF, &overlapped)) {
        return file;
      }
      error = GetLastError();
      if (error != ERROR_LOCK_VIOLATION) {
        SetLastError(error);
        PLOG(ERROR) << "LockFileEx";
        return base::win::ScopedHandle();
      }
    } else if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) {
      SetLastError(error);
      PLOG(ERROR) << "CreateFile " << WideToUTF8(path);
      return base::win::ScopedHandle();
    }
    if (GetTickCount64() >= deadline) {
      LOG(ERROR) << WideToUTF8(path) << " stayed busy for " << limit_ms
                 << " ms: another process holds it";
      *busy = true;
      return base::win::ScopedHandle();
    }
    Sleep(25);
  }
}

}  // namespace

bool CrashReportDatabaseWin::MetadataWasBusyOnThisThread() { return t_metadata_was_busy; }

std::unique_ptr<MetadataFile> CrashReportDatabaseWin::AcquireMetadata() {
  std::wstring path = JoinPath(base_dir_, kMetadataFileName);
  t_metadata_was_busy = false;
  base::win::ScopedHandle file;
  if (const uint32_t limit_ms = wait_limit_ms_.load()) {
    file = OpenAndLockWithin(path, limit_ms, &t_metadata_was_busy);
    if (!file.is_valid()) return nullptr;
  } else {
    file = OpenFileForReadAndWrite(path, FileWriteMode::kReuseOrCreate, FileSharing::kReadWrite);
    if (!file.is_valid()) return nullptr;
    if (!LockFileHandle(file.get(), FileLocking::kExclusive)) return nullptr;
  }
  auto metadata = std::make_unique<MetadataFile>(std::move(file), std::move(path), reports_dir_,
                                                 attachments_dir_);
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
  // A recovery never rebuilds a record for a dump that its writer holds open, so the
  // report has no record yet; the check keeps the UUIDs unique all the same.
  if (!metadata->Find(draft->ReportId())) {
    metadata->Append(draft->ReportId(), draft->dump_path(), Now());
  }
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
  if (!metadata) return 0;
  int removed_files = 0;
  int removed_records = 0;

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
    ++removed_files;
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
    ++removed_records;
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
    // The records are back as they were (or are completed from the journal by the
    // next operation); only the files are gone for sure.
    LOG(ERROR) << "CleanStaleFiles: the removal of vanished reports did not reach the disk";
    return removed_files;
  }
  return removed_files + removed_records;
}

}  // namespace faultbay
