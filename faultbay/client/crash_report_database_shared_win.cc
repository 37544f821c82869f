// The parts of the report database shared by every implementation: drafts, upload
// leases and the success path of an upload.
#include "faultbay/client/crash_report_database.h"

#include <utility>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "faultbay/util/directory_reader_win.h"
#include "faultbay/util/file_reader_win.h"
#include "faultbay/util/file_writer_win.h"
#include "faultbay/util/filesystem_win.h"

namespace faultbay {

bool IsValidAttachmentName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  // "." and ".." consist of allowed characters but name the directory itself or its
  // parent, never a file inside it.
  return name != "." && name != "..";
}

// ReportDraft ----------------------------------------------------------------------

ReportDraft::ReportDraft() : dump_writer_(std::make_unique<FileWriter>()) {}

ReportDraft::~ReportDraft() {
  // Writers first: the files were opened without delete sharing, so they can only be
  // deleted once closed.
  for (Attachment& attachment : attachments_) attachment.writer.reset();
  dump_writer_->Close();
  for (Attachment& attachment : attachments_) {
    if (!attachment.path.empty()) (void)LoggingRemoveFile(attachment.path);
  }
  if (dump_armed_) (void)LoggingRemoveFile(dump_path_);
}

bool ReportDraft::Initialize(const std::wstring& reports_dir,
                             const std::wstring& attachments_dir,
                             CrashReportDatabase* database) {
  uuid_.InitializeWithNew();
  database_ = database;
  dump_path_ = JoinPath(reports_dir, uuid_.ToWString() + L".dmp");
  attachments_dir_ = JoinPath(attachments_dir, uuid_.ToWString());
  if (!dump_writer_->Open(dump_path_, FileWriteMode::kCreateOrFail, FileSharing::kReadWrite)) {
    return false;
  }
  dump_armed_ = true;
  return true;
}

FileWriter* ReportDraft::AddAttachment(const std::string& name) {
  if (!IsValidAttachmentName(name)) {
    LOG(ERROR) << "invalid name for attachment " << name;
    return nullptr;
  }
  if (!CreateDirectoryW(attachments_dir_.c_str(), nullptr)) {
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      LOG_CODE(ERROR, error) << "CreateDirectory " << WideToUTF8(attachments_dir_);
      return nullptr;
    }
    if (!IsDirectory(attachments_dir_, /*allow_reparse_point=*/false)) {
      LOG(ERROR) << WideToUTF8(attachments_dir_) << " not a directory";
      return nullptr;
    }
  }
  Attachment attachment;
  attachment.path = JoinPath(attachments_dir_, UTF8ToWide(name));
  attachment.writer = std::make_unique<FileWriter>();
  if (!attachment.writer->Open(attachment.path, FileWriteMode::kCreateOrFail,
                               FileSharing::kReadWrite)) {
    return nullptr;
  }
  FileWriter* writer = attachment.writer.get();
  attachments_.push_back(std::move(attachment));
  return writer;
}

void ReportDraft::DisarmForCommit() {
  dump_armed_ = false;
  for (Attachment& attachment : attachments_) {
    attachment.writer.reset();
    attachment.path.clear();
  }
}

// UploadingReport ------------------------------------------------------------------

UploadingReport::UploadingReport() = default;

UploadingReport::~UploadingReport() {
  if (CrashReportDatabase* database = Detach()) {
    // A lease given back without a recorded success counts as a failed attempt; the
    // report becomes pending again. Nothing more can be done about a failure here.
    (void)database->RecordUploadOutcome(this, false, std::string());
  }
}

bool UploadingReport::Initialize(const ReportRecord& record,
                                 const std::wstring& attachments_dir) {
  static_cast<ReportRecord&>(*this) = record;
  attachment_map_.clear();
  attachment_readers_.clear();
  if (IsDirectory(attachments_dir, /*allow_reparse_point=*/false)) {
    DirectoryReader reader;
    if (reader.Open(attachments_dir)) {
      std::wstring name;
      while (reader.NextFile(&name) == DirectoryReader::Result::kSuccess) {
        std::wstring path = JoinPath(attachments_dir, name);
        if (!IsRegularFile(path)) continue;
        auto file = std::make_unique<FileReader>();
        if (!file->Open(path, FileSharing::kReadWrite)) continue;
        attachment_map_[WideToUTF8(name)] = file.get();
        attachment_readers_.push_back(std::move(file));
      }
    }
  }
  auto dump = std::make_unique<FileReader>();
  if (!dump->Open(file_path, FileSharing::kReadWrite)) {
    dump_reader_.reset();
    return false;
  }
  dump_reader_ = std::move(dump);
  return true;
}

void UploadingReport::Attach(CrashReportDatabase* database, bool record_metrics) {
  database_ = database;
  record_metrics_ = record_metrics;
}

CrashReportDatabase* UploadingReport::Detach() {
  CrashReportDatabase* database = database_;
  database_ = nullptr;
  return database;
}

// CrashReportDatabase --------------------------------------------------------------

CrashReportDatabase::~CrashReportDatabase() = default;

DatabaseStatus CrashReportDatabase::RecordUploadSuccess(
    std::unique_ptr<const UploadingReport>* report, const std::string& server_id) {
  auto* lease = const_cast<UploadingReport*>(report->get());
  // Detached while the outcome is recorded, so that nothing can release it twice.
  CrashReportDatabase* attached = lease->Detach();
  DatabaseStatus status = RecordUploadOutcome(lease, true, server_id);
  if (status == DatabaseStatus::kDatabaseFailure && attached) {
    // The failure may have been the settings file's only, with the success stored:
    // then the lease is settled and goes.
    ReportRecord stored;
    const bool settled = FindReport(lease->uuid, &stored) == DatabaseStatus::kOk &&
                         stored.uploaded && stored.server_id == server_id;
    if (!settled) {
      lease->Attach(attached, lease->record_metrics());
      return status;
    }
  }
  report->reset();
  return status;
}

}  // namespace faultbay
