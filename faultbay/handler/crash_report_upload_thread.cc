// The upload thread: consent, rate limit, lease, request, outcome.
#include "faultbay/handler/crash_report_upload_thread.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "base/logging.h"
#include "faultbay/client/report_metrics.h"
#include "faultbay/client/settings.h"
#include "faultbay/handler/minidump_to_upload_parameters.h"
#include "faultbay/snapshot/minidump/process_snapshot_minidump.h"
#include "faultbay/util/net/http_multipart_builder.h"
#include "faultbay/util/net/http_transport.h"
#include "faultbay/util/net/url.h"
#include "faultbay/util/thread/interval_worker_win.h"

namespace faultbay {

namespace {

// An interval that never runs out: without periodic tasks the worker makes a pass only when it is
// woken.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kPeriodicInterval = 900.0;
constexpr int64_t kRateLimitSeconds = 3600;
constexpr int64_t kFutureAttemptToleranceSeconds = 86400;
constexpr char kMinidumpKey[] = "upload_file_minidump";
constexpr char kOctetStream[] = "application/octet-stream";

void Skip(CrashReportDatabase* database, const UUID& uuid, SkipReason reason) {
  // A report that is no longer pending yields kNotFound; the reason is recorded anyway.
  (void)database->SkipUpload(uuid, reason);
}

}  // namespace

// Members are set in the order the class declares them, so worker_ receives `this` before
// database_ has its value. A pass reads database_, hence none may run until the constructor is
// done; Start begins them.
CrashReportUploadThread::CrashReportUploadThread(CrashReportDatabase* database,
                                                 const std::string& url,
                                                 const UploadThreadOptions& options,
                                                 PassObserver observer)
    : options_(options),
      observer_(std::move(observer)),
      url_(url),
      worker_(std::make_unique<IntervalWorker>(
          this, options.periodic_tasks ? kPeriodicInterval : kInfinity)),
      database_(database) {}

// A running pass uses the members, so it has to end before they are destroyed. Callers may have
// called Stop already.
CrashReportUploadThread::~CrashReportUploadThread() { Stop(); }

void CrashReportUploadThread::Start() { worker_->Start(options_.periodic_tasks ? 0.0 : kInfinity); }

void CrashReportUploadThread::Stop() { worker_->Stop(); }

// The id is queued before the wake, so the pass that follows finds it. If the worker is not
// running, the id stays queued for the first pass after Start.
void CrashReportUploadThread::NotifyPending(const UUID& report_id) {
  {
    absl::MutexLock lock(&queue_lock_);
    known_pending_.push_back(report_id);
  }
  if (worker_->is_running()) worker_->WakeNow();
}

// The pass is a function of its own so that its early returns still lead to the observer call.
void CrashReportUploadThread::DoPass() {
  RunUploadPass();
  if (observer_) observer_();
}

void CrashReportUploadThread::RunUploadPass() {
  std::vector<UUID> taken;
  {
    absl::MutexLock lock(&queue_lock_);
    // Taking the whole queue at once keeps the lock short: uploads run without it, and
    // NotifyPending does not wait for them.
    taken.swap(known_pending_);
  }

  for (const UUID& uuid : taken) {
    ReportRecord report;
    // The queue holds only ids, so the record is read afresh here; an id the database cannot find
    // is passed over.
    if (database_->FindReport(uuid, &report) != DatabaseStatus::kOk) continue;
    ProcessOneReport(report);
    // Stop takes effect between reports. The rest of `taken` has left the queue, but those reports
    // are still pending in the database.
    if (!worker_->is_running()) return;
  }

  if (!options_.periodic_tasks) return;
  std::vector<ReportRecord> pending;
  if (database_->ListPendingReports(&pending) != DatabaseStatus::kOk) return;
  for (const ReportRecord& report : pending) {
    // The queued ones were just tried.
    if (std::find(taken.begin(), taken.end(), report.uuid) != taken.end()) continue;
    ProcessOneReport(report);
    if (!worker_->is_running()) return;
  }
}

void CrashReportUploadThread::ProcessOneReport(const ReportRecord& report) {
  if (!report.requested_by_user) {
    Settings* settings = database_->GetSettingsObject();
    bool uploads_enabled = false;
    if (!settings->UploadsEnabled(&uploads_enabled) || !uploads_enabled) {
      Skip(database_, report.uuid, SkipReason::kUploadsOff);
      return;
    }
    if (options_.rate_limit) {
      int64_t last = 0;
      // A settings file that can't be read here does not stop the upload.
      if (settings->LastAttemptTime(&last)) {
        const int64_t now = static_cast<int64_t>(time(nullptr));
        if (now >= last && now - last < kRateLimitSeconds) {
          Skip(database_, report.uuid, SkipReason::kRateLimited);
          return;
        }
        // A last attempt more than a day ahead is taken as a bogus clock and ignored.
        if (last > now && last - now < kFutureAttemptToleranceSeconds) {
          Skip(database_, report.uuid, SkipReason::kFutureAttemptTime);
          return;
        }
      }
    }
  }

  std::unique_ptr<const UploadingReport> lease;
  switch (database_->AcquireForUpload(report.uuid, &lease, /*record_metrics=*/true)) {
    case DatabaseStatus::kOk:
      break;
    case DatabaseStatus::kFileError:
    case DatabaseStatus::kDatabaseFailure:
      Skip(database_, report.uuid, SkipReason::kDatabaseTrouble);
      return;
    default:
      // Another uploader has it, or had it.
      return;
  }

  std::string response_body;
  switch (SendReport(lease.get(), &response_body)) {
    case UploadResult::kSent:
      // On a failure the lease stays here and is released below, which records a failed
      // attempt: the report is then sent again rather than lost.
      (void)database_->RecordUploadSuccess(&lease, response_body);
      break;
    case UploadResult::kSendFailed:
      lease.reset();  // records the failed attempt; the report is pending again
      Skip(database_, report.uuid, SkipReason::kSendFailure);
      break;
    case UploadResult::kNoAnswer:
      lease.reset();
      SettleUnansweredAttempt(report);
      break;
    case UploadResult::kNotSendable:
      lease.reset();
      Skip(database_, report.uuid, SkipReason::kPrepareFailure);
      break;
  }
}

CrashReportUploadThread::UploadResult CrashReportUploadThread::SendReport(
    const UploadingReport* report, std::string* response_body) {
  FileReaderInterface* dump = report->DumpReader();
  const FileOffset start = dump->Seek(0, FileSeekOrigin::kCurrent);
  if (start < 0) return UploadResult::kNotSendable;

  // A dump that can't be parsed is still sent, with only its files.
  std::map<std::string, std::string> parameters;
  {
    MinidumpProcessReader minidump;
    if (minidump.Initialize(dump)) parameters = UploadParametersFromMinidump(minidump);
  }
  if (!dump->SeekSet(start)) return UploadResult::kNotSendable;

  MultipartBuilder builder;
  builder.EnableGzip(options_.upload_gzip);
  for (const auto& [key, value] : parameters) {
    if (key == kMinidumpKey) {
      LOG(WARNING) << "reserved key " << key << ", discarding value " << value;
      continue;
    }
    builder.AddFormField(key, value);
  }
  for (const auto& [name, reader] : report->Attachments()) {
    builder.AddFileField(name, name, reader, kOctetStream);
  }
  builder.AddFileField(kMinidumpKey, report->uuid.ToString() + ".dmp", dump, kOctetStream);

  std::unique_ptr<HttpTransport> http = HttpTransport::Create();
  if (!http) return UploadResult::kNotSendable;
  HttpHeaders headers;
  builder.FillContentHeaders(&headers);
  for (const auto& [name, value] : headers) http->SetHeader(name, value);
  http->SetBodyStream(builder.BuildBody());
  http->SetTimeout(request_timeout_);

  // The query pieces go before a fragment: what follows '#' never reaches the server.
  const size_t hash = url_.find('#');
  std::string url = url_.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? std::string() : url_.substr(hash);
  if (options_.identify_client_via_url) {
    static constexpr std::pair<const char*, const char*> kQueryFields[] = {
        {"prod", "product"}, {"ver", "version"}, {"guid", "guid"}};
    for (const auto& [key, query_name] : kQueryFields) {
      auto it = parameters.find(key);
      if (it == parameters.end()) continue;
      const char separator = url.find('?') == std::string::npos ? '?' : '&';
      url += separator;
      url += query_name;
      url += '=';
      url += UrlEncode(it->second);
    }
  }
  http->SetUrl(url + fragment);

  if (http->Execute(response_body)) return UploadResult::kSent;
  return http->failure() == HttpTransport::Failure::kNoWholeAnswer ? UploadResult::kNoAnswer
                                                                   : UploadResult::kSendFailed;
}

void CrashReportUploadThread::SettleUnansweredAttempt(const ReportRecord& report) {
  // `report` is the record from before this attempt.
  const int attempts = report.attempt_count + 1;
  if (attempts >= kMaxUnansweredAttempts) {
    LOG(WARNING) << "report " << report.uuid.ToString() << ": no whole answer in " << attempts
                 << " attempts, giving up";
    Skip(database_, report.uuid, SkipReason::kSendFailure);
    return;
  }
  // Counted as a send failure, but left pending: a cut or lost answer says nothing
  // about whether the server has the report, so it is sent again on a later pass.
  RecordUploadSkipped(SkipReason::kSendFailure);
  LOG(WARNING) << "report " << report.uuid.ToString() << ": no whole answer, left pending";
}

}  // namespace faultbay
