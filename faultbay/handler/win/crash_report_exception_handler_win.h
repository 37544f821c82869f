// CrashReportExceptionHandler: the capture pipeline, the delegate that the exception
// handler server calls when a registered client crashes or asks for a dump. One call
// turns one request into one stored crash report:
//
//   holds the client suspended -> snapshots it -> opens a report draft -> writes the
//   minidump with the program's own streams and the extension streams -> copies the
//   attachments -> commits the report -> tells the upload thread
//
// and returns the code with which the server terminates a crashed client: the
// client's exception code, or 0xFFFF7002 when the client could not be snapshotted.
//
//   CrashReportExceptionHandler delegate(database.get(), upload_thread.get(),
//                                        &options.annotations, &options.attachments,
//                                        &user_stream_sources);
//   server.Run(&delegate);
//
// Threads: OnClientException runs on thread-pool threads, concurrently for different
// clients. Each call has its own snapshot, writer and draft; the shared objects (the
// database, the upload thread's NotifyPending, the settings) are thread-safe, and the
// annotations, attachments and sources are only read.
#ifndef FAULTBAY_HANDLER_WIN_CRASH_REPORT_EXCEPTION_HANDLER_WIN_H_
#define FAULTBAY_HANDLER_WIN_CRASH_REPORT_EXCEPTION_HANDLER_WIN_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/win/windows_include.h"
#include "faultbay/handler/handler_main.h"
#include "faultbay/util/win/exception_handler_server_win.h"

namespace faultbay {

class CrashReportDatabase;
class CrashReportUploadThread;
class MinidumpFileWriter;
class ProcessSnapshot;

// The termination code of a client whose snapshot failed (its own fallback, when no
// handler answers at all, is 0xFFFF7001).
inline constexpr uint32_t kTerminationCodeSnapshotFailed = 0xFFFF7002;

class CrashReportExceptionHandler final : public ExceptionHandlerServer::Delegate {
 public:
  // Everything given must outlive the handler. `upload_thread` and
  // `user_stream_data_sources` may be null (no uploads; no extension streams).
  CrashReportExceptionHandler(CrashReportDatabase* database,
                              CrashReportUploadThread* upload_thread,
                              const std::map<std::string, std::string>* process_annotations,
                              const std::vector<std::wstring>* attachments,
                              const UserStreamDataSources* user_stream_data_sources);
  CrashReportExceptionHandler(const CrashReportExceptionHandler&) = delete;
  CrashReportExceptionHandler& operator=(const CrashReportExceptionHandler&) = delete;
  ~CrashReportExceptionHandler() override;

  uint32_t OnClientException(HANDLE process, uint64_t exception_information_address,
                             uint64_t debug_critical_section_address) override;

 private:
  CrashReportDatabase* database_;
  CrashReportUploadThread* upload_thread_;
  const std::map<std::string, std::string>* process_annotations_;
  const std::vector<std::wstring>* attachments_;
  const UserStreamDataSources* user_stream_data_sources_;
};

// Runs each source in list order on `process_snapshot` and adds the streams they
// produce to `minidump`. A stream whose type is already present is dropped with
// "AddUserExtensionStream failed".
void AddExtraStreams(const UserStreamDataSources* user_stream_data_sources,
                     const ProcessSnapshot* process_snapshot, MinidumpFileWriter* minidump);

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_WIN_CRASH_REPORT_EXCEPTION_HANDLER_WIN_H_
