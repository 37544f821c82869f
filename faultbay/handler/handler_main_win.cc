// The crash handler's main routine: options, crash hooks, the components of the
// handler and their order of start and teardown (see handler_main.h).
#include "faultbay/handler/handler_main.h"


#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/logging.h"
#include "base/metrics/global_histogram_store.h"
#include "base/strings/utf_convert.h"
#include "base/win/windows_include.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/faultbay_client_win.h"
#include "faultbay/client/faultbay_info.h"
#include "faultbay/client/prune_crash_reports.h"
#include "faultbay/client/prune_thread.h"
#include "faultbay/client/simple_string_dictionary.h"
#include "faultbay/handler/crash_report_upload_thread.h"
#include "faultbay/handler/handler_metrics.h"
#include "faultbay/handler/handler_options_win.h"
#include "faultbay/handler/handler_session_end_watcher_win.h"
#include "faultbay/handler/win/crash_report_exception_handler_win.h"
#include "faultbay/util/win/exception_handler_server_win.h"

namespace faultbay {

namespace {

constexpr size_t kMetricsFileSize = 0x100000;
constexpr double kPruneInterval = 86400.0;
constexpr char kMetricsName[] = "FaultbayMetrics";

// The filter that OnHandlerCrash replaced, called after it. Written on the main
// thread before any other thread of the handler runs, and again in MonitorSelf
// (still before the server starts); read by the crash filter.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_previous_exception_filter{nullptr};

// The handler's own unhandled-exception filter: counts the crash, then lets the
// filter before it (the fallback handler's, or with --monitor-self the crash client's
// that hands the crash to the second handler) do the capture. It needs no heap and no
// lock (the heap may be what broke, a lock may be held by a thread that is gone): what
// it records was made ready at start-up.
LONG WINAPI OnHandlerCrash(EXCEPTION_POINTERS* exception_pointers) {
  (void)RecordHandlerCrashMilestone();
  if (exception_pointers && exception_pointers->ExceptionRecord)
    RecordHandlerCrashExceptionCode(exception_pointers->ExceptionRecord->ExceptionCode);
  LPTOP_LEVEL_EXCEPTION_FILTER previous = g_previous_exception_filter.load();
  if (previous) return previous(exception_pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Installs OnHandlerCrash and remembers the filter it displaces. Installing it over
// itself keeps the filter remembered before, so the chain can never loop back into
// OnHandlerCrash.
void InstallHandlerCrashFilter() {
  LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(&OnHandlerCrash);
  if (previous != &OnHandlerCrash) g_previous_exception_filter.store(previous);
}

// Any console control event (Ctrl+C, the console closing, log-off, shut-down) ends
// the process by default; count it first.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  RecordHandlerExit(LifetimeMilestone::kTerminated);
  return FALSE;
}

void InstallCrashHooks() {
  InstallHandlerCrashFilter();
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
  // Kept for the life of the process: a session may end at any moment, also while
  // the handler tears down.
  static HandlerSessionEndWatcher* session_end_watcher = new HandlerSessionEndWatcher();
  (void)session_end_watcher;
}

// The program's base name, for messages.
std::string ProgramName(const char* argv0) {
  std::string path = argv0 ? argv0 : "";
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Launches a second handler from this executable that takes this handler as its
// initial client, so that a crash of this handler is captured there.
void MonitorSelf(const HandlerOptions& options) {
  wchar_t executable[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, executable, MAX_PATH);
  if (length == 0) {
    PLOG(ERROR) << "GetModuleFileName";
    return;
  }
  if (length >= MAX_PATH) {
    LOG(ERROR) << "GetModuleFileName";
    return;
  }
  for (const std::string& argument : options.monitor_self_arguments) {
    if (argument == "--monitor-self") {
      LOG(WARNING) << "--monitor-self-argument=--monitor-self is not supported";
      return;
    }
  }
  const std::vector<std::string> extra_arguments = MonitorSelfArguments(options);

  // The launch replaces the SIGABRT handler too; a failed one puts it back.
  using SignalHandler = void (*)(int);
  const SignalHandler abort_handler = signal(SIGABRT, SIG_DFL);
  signal(SIGABRT, abort_handler);

  // The client object goes away at the end of this function; its globals and its
  // unhandled-exception filter stay in force for the life of the process.
  FaultbayClient client;
  if (!client.LaunchHandler(std::wstring(executable, length), options.database,
                            /*metrics_dir=*/std::wstring(), options.url, options.annotations,
                            extra_arguments, /*asynchronous_start=*/false,
                            /*attachments=*/{}, /*inherited_handles=*/{})) {
    // The launch (bounded by its ping's time-out) installed the client's hooks, which
    // after a failed launch end a crash at once, with no dump and nothing counted. This
    // handler serves on as if it had no --monitor-self: its own filter goes back in
    // front of the one it had replaced before the launch.
    LOG(ERROR) << "--monitor-self: the second handler did not start; serving without it";
    SetUnhandledExceptionFilter(&OnHandlerCrash);
    signal(SIGABRT, abort_handler);
    return;
  }
  // LaunchHandler made the client's filter the process's; put the handler's own in
  // front of it again, so that a crash is counted before the second handler takes it.
  InstallHandlerCrashFilter();
}

// The dictionary published through this module's FaultbayInfo record, created on
// first use.
SimpleStringDictionary* HandlerAnnotationDictionary() {
  FaultbayInfo& info = FaultbayInfo::Get();
  if (!info.GetSimpleDictionary()) info.SetSimpleDictionary(new SimpleStringDictionary());
  return info.GetSimpleDictionary();
}

// A fault on purpose, for tests of the handler's own crash path. Through volatile
// pointers so that the compiler keeps an ordinary access violating store.
[[noreturn]] void CrashForTesting() {
  LOG(ERROR) << "--test-crash-after-start: faulting on purpose";
  volatile int* volatile address = nullptr;
  *address = 0;
  logging::HardCrash();
}

// --test-crash-with-heap-locked: another thread takes the locks of the process heap and
// of the C runtime's heap (malloc and new) and keeps them; then this thread faults, so
// that the crash path must do without either.
[[noreturn]] void CrashWithHeapLockedForTesting() {
  LOG(ERROR) << "--test-crash-with-heap-locked: faulting on purpose, the heap locked";
  static HANDLE locked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!locked) logging::HardCrash();
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        if (!HeapLock(GetProcessHeap())) logging::HardCrash();
        const HANDLE crt_heap = reinterpret_cast<HANDLE>(_get_heap_handle());
        if (crt_heap && crt_heap != GetProcessHeap() && !HeapLock(crt_heap)) {
          logging::HardCrash();
        }
        SetEvent(locked);
        for (;;) Sleep(INFINITE);
      },
      nullptr, 0, nullptr);
  if (!thread) logging::HardCrash();
  // Both handles stay open: this process ends in the crash below.
  if (WaitForSingleObject(locked, INFINITE) != WAIT_OBJECT_0) logging::HardCrash();
  volatile int* volatile address = nullptr;
  *address = 0;
  logging::HardCrash();
}

// The part of HandlerMain after the options: returns the exit code.
int RunHandler(const HandlerOptions& options, const std::string& program_name,
               const UserStreamDataSources* user_stream_sources) {
  // The metrics file comes first: a histogram created before it lives in ordinary
  // memory for the whole run and never reaches the file, and the upload and pruning
  // threads record from their first pass on.
  if (!options.metrics_dir.empty()) {
    if (base::GlobalHistogramStore::OpenActiveFileInDir(options.metrics_dir, kMetricsFileSize,
                                                        /*id=*/0, kMetricsName)) {
      base::GlobalHistogramStore::Get()->CreateTrackingHistograms(kMetricsName);
    }
  }
  // Before anything can crash the handler: its crash filter records into room made now.
  (void)PrepareHandlerCrashMilestone();
  (void)PrepareHandlerCrashExceptionCode();

  if (options.monitor_self) MonitorSelf(options);

  if (!options.monitor_self_annotations.empty()) {
    SimpleStringDictionary* dictionary = HandlerAnnotationDictionary();
    for (const auto& [key, value] : options.monitor_self_annotations)
      dictionary->SetKeyValue(key, value);
  }

  std::unique_ptr<CrashReportDatabase> database =
      CrashReportDatabase::Create(options.database, /*may_create=*/true);
  if (!database) {
    // The database logged the cause; the user is told which option it was.
    std::string path = WideToUTF8(options.database);
    if (path.size() > 300) {
      path = path.substr(0, 200) + "... (" + std::to_string(options.database.size()) +
             " characters)";
    }
    PrintHandlerOptionError(program_name,
                            "--database: cannot open or create a report database at " + path);
    RecordHandlerExit(LifetimeMilestone::kFailed);
    return 1;
  }

  std::unique_ptr<CrashReportUploadThread> upload_thread;
  if (!options.url.empty()) {
    UploadThreadOptions upload_options;
    upload_options.identify_client_via_url = options.identify_client_via_url;
    upload_options.rate_limit = options.rate_limit;
    upload_options.upload_gzip = options.upload_gzip;
    upload_options.periodic_tasks = options.periodic_tasks;
    upload_thread =
        std::make_unique<CrashReportUploadThread>(database.get(), options.url, upload_options);
    upload_thread->Start();
  }

  auto delegate = std::make_unique<CrashReportExceptionHandler>(
      database.get(), upload_thread.get(), &options.annotations, &options.attachments,
      user_stream_sources);

  std::unique_ptr<PruneThread> prune_thread;
  if (options.periodic_tasks) {
    prune_thread =
        std::make_unique<PruneThread>(database.get(), DefaultPruneRule(), kPruneInterval);
    prune_thread->Start();
  }

  // Among the last processes to be shut down, so that it can still capture the
  // browser's processes while they end.
  if (!SetProcessShutdownParameters(0x100, SHUTDOWN_NORETRY))
    PLOG(ERROR) << "SetProcessShutdownParameters";

  auto server = std::make_unique<ExceptionHandlerServer>(!options.pipe_name.empty());
  if (!options.pipe_name.empty()) server->SetPipeName(UTF8ToWide(options.pipe_name));

  (void)RecordLifetimeMilestone(LifetimeMilestone::kStarted);

  if (options.initial_client_data.IsValid())
    server->RegisterInitialClient(options.initial_client_data, delegate.get());

  if (options.crash_after_start_for_testing) CrashForTesting();
  if (options.crash_with_heap_locked_for_testing) CrashWithHeapLockedForTesting();

  server->Run(delegate.get());

  // Teardown: the server first (no capture can start after it), then the pruning
  // thread, the capture delegate and the upload thread; the database last.
  server.reset();
  if (prune_thread) {
    prune_thread->Stop();
    prune_thread.reset();
  }
  delegate.reset();
  if (upload_thread) {
    upload_thread->Stop();
    upload_thread.reset();
  }
  database.reset();
  return 0;
}

}  // namespace

void RecordHandlerExit(LifetimeMilestone milestone) {
  if (milestone == LifetimeMilestone::kStarted) return;
  (void)RecordLifetimeMilestone(milestone);
}

int HandlerMain(int argc, char* argv[], const UserStreamDataSources* user_stream_sources) {
  logging::LoggingSettings logging_settings;
  logging_settings.destinations = logging::LOG_TO_SYSTEM_DEBUG_LOG;
  (void)logging::ConfigureLogging(logging_settings);

  InstallCrashHooks();

  const std::string program_name = ProgramName(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv[i]; ++i) args.emplace_back(argv[i]);

  int result = 1;
  HandlerOptions options;
  switch (ParseHandlerOptions(args, program_name, &options)) {
    case HandlerOptionsStatus::kExitEarly:
      RecordHandlerExit(LifetimeMilestone::kExitedEarly);
      result = 0;
      break;
    case HandlerOptionsStatus::kFailed:
      RecordHandlerExit(LifetimeMilestone::kFailed);
      result = 1;
      break;
    case HandlerOptionsStatus::kRun:
      result = RunHandler(options, program_name, user_stream_sources);
      break;
  }
  // Whatever ended the handler without an exit milestone of its own ended it normally.
  RecordHandlerExit(LifetimeMilestone::kExitedNormally);
  return result;
}

}  // namespace faultbay
