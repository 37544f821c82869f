// Reading and checking the crash handler's options (see handler_options_win.h).
#include "faultbay/handler/handler_options_win.h"

#include <string_view>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/windows_include.h"
#include "faultbay/handler/handler_option_parser.h"

namespace faultbay {

namespace {

// Option codes, in the order of the long-option list.
enum OptionCode : int {
  kOptionAnnotation = 256,
  kOptionAttachment,
  kOptionDatabase,
  kOptionInitialClientData,
  kOptionMetricsDir,
  kOptionMonitorSelf,
  kOptionMonitorSelfAnnotation,
  kOptionMonitorSelfArgument,
  kOptionNoIdentifyClientViaUrl,
  kOptionNoPeriodicTasks,
  kOptionNoRateLimit,
  kOptionNoUploadGzip,
  kOptionPipeName,
  kOptionUrl,
  // Not in --help: only tests pass it.
  kOptionTestCrashAfterStart,
  kOptionTestCrashWithHeapLocked,
  // These two are negative, which keeps them clear of the counted codes however many options are
  // added above.
  kOptionHelp = -2,
  kOptionVersion = -3,
};

constexpr HandlerOptionParser::Option kLongOptions[] = {
    {"annotation", HandlerOptionParser::kRequiredArgument, kOptionAnnotation},
    {"attachment", HandlerOptionParser::kRequiredArgument, kOptionAttachment},
    {"database", HandlerOptionParser::kRequiredArgument, kOptionDatabase},
    {"initial-client-data", HandlerOptionParser::kRequiredArgument, kOptionInitialClientData},
    {"metrics-dir", HandlerOptionParser::kRequiredArgument, kOptionMetricsDir},
    {"monitor-self", HandlerOptionParser::kNoArgument, kOptionMonitorSelf},
    {"monitor-self-annotation", HandlerOptionParser::kRequiredArgument,
     kOptionMonitorSelfAnnotation},
    {"monitor-self-argument", HandlerOptionParser::kRequiredArgument,
     kOptionMonitorSelfArgument},
    {"no-identify-client-via-url", HandlerOptionParser::kNoArgument,
     kOptionNoIdentifyClientViaUrl},
    {"no-periodic-tasks", HandlerOptionParser::kNoArgument, kOptionNoPeriodicTasks},
    {"no-rate-limit", HandlerOptionParser::kNoArgument, kOptionNoRateLimit},
    {"no-upload-gzip", HandlerOptionParser::kNoArgument, kOptionNoUploadGzip},
    {"pipe-name", HandlerOptionParser::kRequiredArgument, kOptionPipeName},
    {"url", HandlerOptionParser::kRequiredArgument, kOptionUrl},
    // Test-only: a shipped handler must not fault because of an abbreviation ("--t").
    {"test-crash-after-start", HandlerOptionParser::kNoArgument, kOptionTestCrashAfterStart,
     /*exact_name_only=*/true},
    {"test-crash-with-heap-locked", HandlerOptionParser::kNoArgument,
     kOptionTestCrashWithHeapLocked, /*exact_name_only=*/true},
    {"help", HandlerOptionParser::kNoArgument, kOptionHelp},
    {"version", HandlerOptionParser::kNoArgument, kOptionVersion},
};

// Goes through Fill with one value, the program name. That value is used up by the first line, so
// a percent sign added further down would be printed as it stands.
constexpr char kUsage[] =
    "Usage: %ls [OPTION]...\n"
    "Faultbay's exception handler server.\n"
    "\n"
    "      --annotation=KEY=VALUE  set a process annotation in each crash report\n"
    "      --attachment=FILE_PATH  attach specified file to each crash report\n"
    "                              at the time of the crash\n"
    "      --database=PATH         store the crash report database at PATH\n"
    "      --initial-client-data=HANDLE_request_crash_dump,\n"
    "                            HANDLE_request_non_crash_dump,\n"
    "                            HANDLE_non_crash_dump_completed,\n"
    "                            HANDLE_pipe,\n"
    "                            HANDLE_client_process,\n"
    "                            Address_crash_exception_information,\n"
    "                            Address_non_crash_exception_information,\n"
    "                            Address_debug_critical_section\n"
    "                              use precreated data to register initial client\n"
    "      --metrics-dir=DIR       store metrics files in DIR (only in Nimbus)\n"
    "      --monitor-self          run a second handler to catch crashes in the first\n"
    "      --monitor-self-annotation=KEY=VALUE\n"
    "                              set a module annotation in the handler\n"
    "      --monitor-self-argument=ARGUMENT\n"
    "                              provide additional arguments to the second handler\n"
    "      --no-identify-client-via-url\n"
    "                              when uploading crash report, don't add\n"
    "                              client-identifying arguments to URL\n"
    "      --no-periodic-tasks     don't scan for new reports or prune the database\n"
    "      --no-rate-limit         don't rate limit crash uploads\n"
    "      --no-upload-gzip        don't use gzip compression when uploading\n"
    "      --pipe-name=PIPE        communicate with the client over PIPE\n"
    "      --url=URL               send crash reports to this Rupture server URL,\n"
    "                              only if uploads are enabled for the database\n"
    "      --help                  display this help and exit\n"
    "      --version               output version information and exit\n";

// Takes four values in this order: program name, bug address, package name, home page. Fill
// matches them by position alone, so the order here and in HandlerUsageText must change together.
constexpr char kUsageTail[] = "\nReport %ls bugs to\n%s\n%s home page: <%s>\n";
constexpr char kBugReportAddress[] = "https://kestrel.example/bugs/new?component=Faultbay";
constexpr char kHomePage[] = "https://kestrel.example/faultbay";
constexpr char kPackageName[] = "Faultbay";
constexpr char kPackageVersion[] = "0.8.0";
constexpr char kAuthorship[] = "Written by the Kestrel authors.";

// Fills the printf-style pattern `format`, whose only conversions are "%ls" and "%s",
// with `values` in order. The program name arrives as UTF-8 for its "%ls", so that a
// name outside the ANSI code page survives.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> values) {
  // Values are appended whole and not scanned again, so a percent sign inside a program name or
  // message stays literal. With the values "handler" and "bad", the pattern "%ls: %s" gives
  // "handler: bad".
  std::string out;
  auto value = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Once the values run out, any further conversion is copied as plain text instead of reading
    // past the end of the list.
    if (format[i] == '%' && value != values.end()) {
      // Near the end of the pattern substr returns fewer characters, so a lone trailing percent
      // sign matches neither form and is copied below.
      if (format.substr(i, 3) == "%ls") {
        out += *value++;
        // Two more characters, and the loop's own increment makes the three of "%ls"; the shorter
        // form below adds one for the same reason.
        i += 2;
        continue;
      }
      if (format.substr(i, 2) == "%s") {
        out += *value++;
        i += 1;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

// Standard error is the process's standard error handle: the handler is a GUI
// subsystem program, whose C runtime streams are only as good as the handle it was
// started with, so the handle is used directly.
void WriteToStandardError(const std::string& text) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE when the
  // call fails. In both cases the text is dropped without a report.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  size_t written_total = 0;
  while (written_total < text.size()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so each write is capped at 1 MiB (1 << 20 bytes), which
    // also makes the cast lossless.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - written_total, 1u << 20));
    // A write that succeeds with zero bytes would leave written_total unchanged and the loop would
    // never end, so it stops the output just as a failure does.
    if (!WriteFile(handle, text.data() + written_total, chunk, &written, nullptr) ||
        written == 0) {
      return;
    }
    // WriteFile may accept less than the chunk, for instance on a pipe; the next round goes on
    // from the first byte not yet written.
    written_total += written;
  }
}

void PrintUsageHint(const std::string& program_name) {
  WriteToStandardError(Fill("Try '%ls --help' for more information.\n", {program_name}));
}

// "PROGRAM: MESSAGE" and the usage hint.
void PrintError(const std::string& program_name, std::string_view message) {
  WriteToStandardError(Fill("%ls: %s\n", {program_name, message}));
  PrintUsageHint(program_name);
}

// Splits "KEY=VALUE" at the first '=' into `map`. The option name prefixes the
// messages. False when there is no '='.
[[nodiscard]] bool AddKeyValue(std::string_view option_name, const std::string& text,
                               std::map<std::string, std::string>* map,
                               const std::string& program_name) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    LOG(ERROR) << option_name << " requires KEY=VALUE";
    PrintError(program_name, std::string(option_name) + " requires KEY=VALUE");
    return false;
  }
  std::string key = text.substr(0, equals);
  std::string value = text.substr(equals + 1);
  if (map->count(key) != 0) {
    LOG(WARNING) << option_name << " has duplicate key " << key << ", discarding value "
                 << value;
    return true;
  }
  map->emplace(std::move(key), std::move(value));
  return true;
}

}  // namespace

void PrintHandlerOptionError(const std::string& program_name, std::string_view message) {
  PrintError(program_name, message);
}

bool IsUsablePipeName(const std::string& name) {
  // "\\.\pipe\" then a name without backslashes; the system takes at most 256
  // characters in all. The namespace ignores case.
  static constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  if (name.size() <= kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    const char a = name[i], b = kPrefix[i];
    if (a != b && !(a >= 'A' && a <= 'Z' && a - 'A' + 'a' == b)) return false;
  }
  if (name.find('\\', kPrefix.size()) != std::string::npos) return false;
  const std::wstring wide = UTF8ToWide(name);
  return !wide.empty() && wide.size() <= kMaxPipeNameCharacters;
}

std::string HandlerUsageText(const std::string& program_name) {
  // Two calls, because each pattern consumes its own list of values from the start; the program
  // name is therefore passed to both.
  return Fill(kUsage, {program_name}) +
         Fill(kUsageTail, {program_name, kBugReportAddress, kPackageName, kHomePage});
}

std::string HandlerVersionText(const std::string& program_name) {
  return Fill("%ls (%s) %s\n%s\n", {program_name, kPackageName, kPackageVersion, kAuthorship});
}

HandlerOptionsStatus ParseHandlerOptions(const std::vector<std::string>& args,
                                         const std::string& program_name,
                                         HandlerOptions* options) {
  HandlerOptionParser parser(kLongOptions, args);
  HandlerOptionParser::Result option;
  while (parser.Next(&option)) {
    switch (option.code) {
      case kOptionAnnotation:
        if (!AddKeyValue("--annotation", option.value, &options->annotations, program_name))
          return HandlerOptionsStatus::kFailed;
        break;
      case kOptionAttachment:
        options->attachments.push_back(UTF8ToWide(option.value));
        break;
      case kOptionDatabase:
        options->database = UTF8ToWide(option.value);
        break;
      case kOptionInitialClientData:
        if (!options->initial_client_data.InitializeFromString(option.value)) {
          PrintError(program_name, "failed to parse --initial-client-data");
          return HandlerOptionsStatus::kFailed;
        }
        break;
      case kOptionMetricsDir:
        options->metrics_dir = UTF8ToWide(option.value);
        break;
      case kOptionMonitorSelf:
        options->monitor_self = true;
        break;
      case kOptionMonitorSelfAnnotation:
        if (!AddKeyValue("--monitor-self-annotation", option.value,
                         &options->monitor_self_annotations, program_name)) {
          return HandlerOptionsStatus::kFailed;
        }
        break;
      case kOptionMonitorSelfArgument:
        options->monitor_self_arguments.push_back(option.value);
        break;
      case kOptionNoIdentifyClientViaUrl:
        options->identify_client_via_url = false;
        break;
      case kOptionNoPeriodicTasks:
        options->periodic_tasks = false;
        break;
      case kOptionNoRateLimit:
        options->rate_limit = false;
        break;
      case kOptionNoUploadGzip:
        options->upload_gzip = false;
        break;
      case kOptionPipeName:
        options->pipe_name = option.value;
        break;
      case kOptionUrl:
        options->url = option.value;
        break;
      case kOptionTestCrashAfterStart:
        options->crash_after_start_for_testing = true;
        break;
      case kOptionTestCrashWithHeapLocked:
        options->crash_with_heap_locked_for_testing = true;
        break;
      case kOptionHelp:
        WriteToStandardError(HandlerUsageText(program_name));
        return HandlerOptionsStatus::kExitEarly;
      case kOptionVersion:
        WriteToStandardError(HandlerVersionText(program_name));
        return HandlerOptionsStatus::kExitEarly;
      default:
        // The parser's own diagnostic, as the C library's option parser prints it,
        // then the hint.
        WriteToStandardError(Fill("%ls: %s\n", {program_name, option.error}));
        PrintUsageHint(program_name);
        return HandlerOptionsStatus::kFailed;
    }
  }

  if (options->initial_client_data.IsValid() && !options->pipe_name.empty()) {
    PrintError(program_name, "--initial-client-data and --pipe-name are incompatible");
    return HandlerOptionsStatus::kFailed;
  }
  if (!options->initial_client_data.IsValid() && options->pipe_name.empty()) {
    PrintError(program_name, "--initial-client-data or --pipe-name is required");
    return HandlerOptionsStatus::kFailed;
  }
  if (options->database.empty()) {
    PrintError(program_name, "--database is required");
    return HandlerOptionsStatus::kFailed;
  }
  if (!parser.arguments().empty()) {
    PrintUsageHint(program_name);
    return HandlerOptionsStatus::kFailed;
  }
  if (!options->pipe_name.empty() && !IsUsablePipeName(options->pipe_name)) {
    PrintError(program_name,
               "--pipe-name: PIPE must be \\\\.\\pipe\\ and a name without '\\', at most " +
                   std::to_string(kMaxPipeNameCharacters) + " characters in all");
    return HandlerOptionsStatus::kFailed;
  }
  // The handles are inherited values named on the command line; one of the wrong kind
  // would make the server fail a check or spin on it.
  std::string problem;
  if (options->initial_client_data.IsValid() &&
      !options->initial_client_data.HandlesHaveTheirKinds(&problem)) {
    PrintError(program_name, "--initial-client-data: " + problem);
    return HandlerOptionsStatus::kFailed;
  }
  return HandlerOptionsStatus::kRun;
}

std::vector<std::string> MonitorSelfArguments(const HandlerOptions& options) {
  // The second handler starts from this same executable, whose role is its --type:
  // without this switch it would start as a browser.
  static constexpr char kHandlerType[] = "--type=faultbay-handler";
  std::vector<std::string> arguments = {kHandlerType};
  for (const std::string& argument : options.monitor_self_arguments) {
    // Another role would win over the one above (the later value of a switch wins).
    if (argument.rfind("--type=", 0) == 0) {
      if (argument != kHandlerType) {
        LOG(WARNING) << "--monitor-self-argument=" << argument
                     << " ignored: the second handler runs as " << kHandlerType;
      }
      continue;
    }
    arguments.push_back(argument);
  }
  if (!options.identify_client_via_url) arguments.push_back("--no-identify-client-via-url");
  arguments.push_back("--no-periodic-tasks");
  if (!options.rate_limit) arguments.push_back("--no-rate-limit");
  if (!options.upload_gzip) arguments.push_back("--no-upload-gzip");
  for (const auto& [key, value] : options.monitor_self_annotations)
    arguments.push_back("--monitor-self-annotation=" + key + "=" + value);
  return arguments;
}

}  // namespace faultbay
