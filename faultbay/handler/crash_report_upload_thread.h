// CrashReportUploadThread: sends the database's crash reports to the collection server.
//
//   UploadThreadOptions options;                 // every flag on by default
//   CrashReportUploadThread uploader(database, "https://example.invalid/cr", options);
//   uploader.Start();
//   ...
//   uploader.NotifyPending(new_report_id);       // from a capture thread
//   ...
//   uploader.Stop();                             // before the database goes away
//
// For each report the thread checks the user's consent and the rate limit in the
// settings file, leases the report, turns the dump's annotations into form fields,
// sends a multipart POST (gzip-compressed unless disabled) and records the outcome:
// the server's answer becomes the report's server id; a report whose upload fails or
// is not allowed is marked completed with the reason, and is kept until pruned. A
// report is attempted once; only a user request makes it pending again.
//
// Threads: NotifyPending may be called from any thread. Passes, and the observer
// callable, run on the upload thread.
#ifndef FAULTBAY_HANDLER_CRASH_REPORT_UPLOAD_THREAD_H_
#define FAULTBAY_HANDLER_CRASH_REPORT_UPLOAD_THREAD_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/uuid.h"
#include "faultbay/util/thread/interval_worker_delegate.h"

namespace faultbay {

class IntervalWorker;  // faultbay/util/thread/interval_worker_win.h

struct UploadThreadOptions {
  // Append product, version and client id to the URL's query.
  bool identify_client_via_url = true;
  // At most one upload attempt per hour.
  bool rate_limit = true;
  // Compress the request body with gzip.
  bool upload_gzip = true;
  // Look for pending reports every 900 s, and at start.
  bool periodic_tasks = true;
};

class CrashReportUploadThread final : public IntervalWorkerDelegate {
 public:
  // Runs after every pass, on the upload thread; may be empty.
  using PassObserver = std::function<void()>;

  // `database` is not owned and must outlive the thread; `url` is UTF-8.
  CrashReportUploadThread(CrashReportDatabase* database, const std::string& url,
                          const UploadThreadOptions& options, PassObserver observer = {});
  CrashReportUploadThread(const CrashReportUploadThread&) = delete;
  CrashReportUploadThread& operator=(const CrashReportUploadThread&) = delete;
  ~CrashReportUploadThread();

  // With periodic tasks the first pass runs at once; otherwise only when notified.
  void Start();
  // Ends the thread once the report in progress is done, and waits for it.
  void Stop();

  // A report was just committed: it is queued, and the thread woken if it runs.
  void NotifyPending(const UUID& report_id);

  // The time-out of each upload request, 60 s unless a test shortens it.
  void SetRequestTimeoutForTesting(double seconds) { request_timeout_ = seconds; }

  enum class [[nodiscard]] UploadResult {
    kSent,         // the server accepted the report
    kNotSendable,  // the request could not be prepared
    kSendFailed,   // a whole answer came back and refused the report
    kNoAnswer,     // no whole answer came back: the server may not have the report
  };

  // How often a report is tried without a whole answer before it is given up (as a
  // refused one is after its first attempt).
  static constexpr int kMaxUnansweredAttempts = 3;

 private:
  void DoPass() override;
  void RunUploadPass();
  void ProcessOneReport(const ReportRecord& report);
  [[nodiscard]] UploadResult SendReport(const UploadingReport* report, std::string* response_body);
  // After an attempt without a whole answer: the report stays pending for a later pass,
  // unless it has had its share of attempts.
  void SettleUnansweredAttempt(const ReportRecord& report);

  const UploadThreadOptions options_;
  const PassObserver observer_;
  const std::string url_;
  double request_timeout_ = 60.0;
  const std::unique_ptr<IntervalWorker> worker_;
  absl::Mutex queue_lock_;
  std::vector<UUID> known_pending_ ABSL_GUARDED_BY(queue_lock_);
  CrashReportDatabase* const database_;
};

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_CRASH_REPORT_UPLOAD_THREAD_H_
