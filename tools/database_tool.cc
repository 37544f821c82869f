// The database tool's commands and table output.
#include "tools/database_tool.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "absl/strings/str_format.h"
#include "base/command_line.h"
#include "base/strings/utf_convert.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/crash_report_database_win.h"
#include "faultbay/client/settings.h"
#include "faultbay/util/filesystem_win.h"
#include "tools/database_tool_triage_win.h"

namespace faultbay::tools {

namespace {

// Runs one command against a crash report database and answers with text and an exit code.
// RunDatabaseTool is the entry: it calls RunCommand, which parses the arguments, checks the path,
// opens the database and hands it to List, Show, Consent or ListSignatures, or itself removes a
// report or requests its upload. Results go straight to `out`, while error text is held back until
// RunDatabaseTool knows whether a busy database was the real cause. The commands share no state
// but the opened database, whose wait limit is set before the first of them uses it.
constexpr char kUsage[] =
    "usage: faultbay_database_tool --database=DIR [--create] COMMAND [ARGUMENTS]\n"
    "\n"
    "  --create              make DIR a new, empty report database if it is not one\n"
    "                        yet (for example to turn consent on before the first\n"
    "                        crash); without it the tool never creates anything\n"
    "\n"
    "commands:\n"
    "  list                  pending, uploading and completed reports, each with its\n"
    "                        crash signature\n"
    "  show UUID             every field of one report, its signature and the\n"
    "                        crashing thread's stack (--all-threads: every thread's)\n"
    "  signatures            reports grouped by crash signature, most frequent first\n"
    "  consent               whether uploads are enabled, and the client id\n"
    "  consent on|off        turn upload consent on or off\n"
    "  request-upload UUID   ask for a report to be uploaded (again)\n"
    "  remove UUID           delete a report and its files\n"
    "\n"
    "exit codes: 0 success, 1 operation failed, 2 bad usage, 3 not a report\n"
    "database, 4 malformed UUID, 5 the database is busy (another process held its\n"
    "metadata file for more than 3 s)\n";

// How long the tool waits for a database that another process is using.
constexpr uint32_t kBusyWaitMs = 3000;

// Turns a database result into the end of an error line. The switch has no default, so a compiler
// that warns about unhandled enumerators points here when DatabaseStatus grows; the return after
// it covers values outside the enumeration. kBusy here means that one report is being uploaded,
// which is not the busy database that kToolBusy reports.
const char* StatusText(DatabaseStatus status) {
  switch (status) {
    case DatabaseStatus::kOk:
      return "done";
    case DatabaseStatus::kNotFound:
      return "no such report in a state that allows this";
    case DatabaseStatus::kFileError:
      return "the report's dump file can't be used";
    case DatabaseStatus::kDatabaseFailure:
      return "the database's metadata or settings file can't be used";
    case DatabaseStatus::kBusy:
      return "the report is being uploaded right now";
    case DatabaseStatus::kAlreadyUploaded:
      return "the report was uploaded already";
  }
  return "unknown result";
}

// The state alone doesn't decide the text: a pending report also shows whether the user asked for
// it, and a completed one is "uploaded" or "skipped" by its `uploaded` flag. A state value outside
// the enumeration is printed as its number instead of being hidden.
std::string StateText(ReportState state, const ReportRecord& record) {
  switch (state) {
    case ReportState::kPending:
      return record.requested_by_user ? "pending (requested)" : "pending";
    case ReportState::kUploading:
      return "uploading";
    case ReportState::kCompleted:
      return record.uploaded ? "uploaded" : "skipped";
  }
  return absl::StrFormat("unknown (%u)", static_cast<uint32_t>(state));
}

void PrintTable(std::ostream& out, const char* title,
                const std::vector<CrashReportDatabaseWin::RecordWithState>& rows) {
  out << title << " (" << rows.size() << ")\n";
  if (rows.empty()) {
    out << "  (none)\n";
    return;
  }
  // The widths here must match those of the row format below or the columns drift apart. 36 fits a
  // UUID's text, and 19 fits both "YYYY-MM-DD HH:MM:SS" and the longest known state, "pending
  // (requested)". Signature comes last and unpadded, so its length can't push another column out
  // of line.
  out << absl::StrFormat("  %-36s  %-19s  %-19s  %-19s  %8s  %12s  %-16s  %s\n", "UUID",
                         "State", "Created (UTC)", "Last attempt (UTC)", "Attempts",
                         "Size (bytes)", "Server id", "Signature");
  for (const auto& row : rows) {
    const ReportRecord& r = row.record;
    out << absl::StrFormat("  %-36s  %-19s  %-19s  %-19s  %8d  %12u  %-16s  %s\n",
                           r.uuid.ToString(), StateText(row.state, r),
                           FormatTime(r.creation_time), FormatTime(r.last_attempt_time),
                           r.attempt_count, r.total_size,
                           r.server_id.empty() ? "-" : r.server_id,
                           ReportSignatureText(r.file_path));
  }
}

// Takes the UUID for the commands that need one. `args` still holds the command name at index 0,
// so exactly one UUID means a size of 2: "show X" passes, "show" and "show X Y" are usage errors.
// *exit_code is written only on failure, where the caller returns it as it is.
[[nodiscard]] bool ParseUUIDArgument(const std::vector<std::wstring>& args, UUID* uuid,
                                     std::ostream& err, int* exit_code) {
  if (args.size() != 2) {
    err << "error: the command needs exactly one UUID\n" << kUsage;
    *exit_code = kToolUsage;
    return false;
  }
  if (!uuid->InitializeFromString(std::wstring_view(args[1]))) {
    err << "error: '" << WideToUTF8(args[1])
        << "' is not a UUID (expected 36 characters: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)\n";
    *exit_code = kToolBadUUID;
    return false;
  }
  return true;
}

[[nodiscard]] int List(CrashReportDatabaseWin* db, std::ostream& out, std::ostream& err) {
  std::vector<ReportRecord> pending, completed;
  std::vector<CrashReportDatabaseWin::RecordWithState> all;
  // All three lists are read before anything is printed, so a failure in one of them gives an
  // error and no half-finished tables.
  if (db->ListPendingReports(&pending) != DatabaseStatus::kOk ||
      db->ListCompletedReports(&completed) != DatabaseStatus::kOk ||
      db->ListAllReports(&all) != DatabaseStatus::kOk) {
    err << "error: " << StatusText(DatabaseStatus::kDatabaseFailure) << "\n";
    return kToolOperationFailed;
  }
  std::vector<CrashReportDatabaseWin::RecordWithState> pending_rows, uploading_rows,
      completed_rows;
  for (const ReportRecord& r : pending) pending_rows.push_back({r, ReportState::kPending});
  for (const ReportRecord& r : completed) {
    completed_rows.push_back({r, ReportState::kCompleted});
  }
  size_t missing = 0;
  // The full list serves two purposes: it supplies the reports being uploaded, which get their own
  // table, and for every other state it counts records whose dump is not a regular file. Reports
  // being uploaded are left out of that count.
  for (const auto& row : all) {
    if (row.state == ReportState::kUploading) {
      uploading_rows.push_back(row);
    } else if (!IsRegularFile(row.record.file_path)) {
      ++missing;
    }
  }
  out << "Database: " << WideToUTF8(db->BaseDirectory()) << "\n\n";
  PrintTable(out, "Pending reports", pending_rows);
  out << "\n";
  PrintTable(out, "Being uploaded", uploading_rows);
  out << "\n";
  PrintTable(out, "Completed reports", completed_rows);
  if (missing) {
    out << "\n" << missing << " record(s) without a dump file (removed by the next cleanup)\n";
  }
  return kToolOk;
}

// Looks the report up first, so an unknown UUID ends with exit code 1 and nothing on `out`. The
// stored fields are printed before the triage part, whose outcome doesn't change the exit code.
[[nodiscard]] int Show(CrashReportDatabaseWin* db, const UUID& uuid, bool all_threads,
                       std::ostream& out, std::ostream& err) {
  ReportRecord record;
  DatabaseStatus status = db->FindReport(uuid, &record);
  if (status != DatabaseStatus::kOk) {
    err << "error: report " << uuid.ToString() << ": " << StatusText(status) << "\n";
    return kToolOperationFailed;
  }
  ReportState state = ReportState::kPending;
  std::vector<CrashReportDatabaseWin::RecordWithState> all;
  // The record from FindReport is passed on without a state, so the state is taken from the row
  // with the same UUID in the full list. Failing to read that list doesn't fail the command.
  if (db->ListAllReports(&all) == DatabaseStatus::kOk) {
    for (const auto& row : all) {
      if (row.record.uuid == uuid) {
        state = row.state;
        break;
      }
    }
  }
  out << absl::StrFormat("%-20s %s\n", "UUID", record.uuid.ToString());
  out << absl::StrFormat("%-20s %s\n", "State", StateText(state, record));
  out << absl::StrFormat("%-20s %s\n", "Dump file", WideToUTF8(record.file_path));
  out << absl::StrFormat("%-20s %s\n", "Created (UTC)", FormatTime(record.creation_time));
  out << absl::StrFormat("%-20s %s\n", "Last attempt (UTC)",
                         FormatTime(record.last_attempt_time));
  out << absl::StrFormat("%-20s %d\n", "Attempts", record.attempt_count);
  out << absl::StrFormat("%-20s %s\n", "Uploaded", record.uploaded ? "yes" : "no");
  out << absl::StrFormat("%-20s %s\n", "Requested by user",
                         record.requested_by_user ? "yes" : "no");
  out << absl::StrFormat("%-20s %u\n", "Size (bytes)", record.total_size);
  out << absl::StrFormat("%-20s %s\n", "Server id",
                         record.server_id.empty() ? "-" : record.server_id);
  PrintReportTriage(record, all_threads, out);
  return kToolOk;
}

// With one argument it writes the setting and then goes on to the same reading and printing as the
// plain form, so "consent on" shows what the settings return after the write. The word is checked
// before anything is written, and case matters: "On" is refused.
[[nodiscard]] int Consent(CrashReportDatabase* db, const std::vector<std::wstring>& args,
                          std::ostream& out, std::ostream& err) {
  Settings* settings = db->GetSettingsObject();
  if (args.size() == 2) {
    bool enable;
    if (args[1] == L"on") {
      enable = true;
    } else if (args[1] == L"off") {
      enable = false;
    } else {
      err << "error: consent takes 'on' or 'off', not '" << WideToUTF8(args[1]) << "'\n";
      return kToolUsage;
    }
    if (!settings->SetUploadsEnabled(enable)) {
      err << "error: can't write " << WideToUTF8(settings->file_path()) << "\n";
      return kToolOperationFailed;
    }
  } else if (args.size() != 1) {
    err << "error: consent takes at most one argument\n" << kUsage;
    return kToolUsage;
  }
  bool enabled = false;
  UUID client_id;
  int64_t last_attempt = 0;
  // The three values are read before the first line is printed; if one can't be read, the command
  // fails without partial output.
  if (!settings->UploadsEnabled(&enabled) || !settings->ClientId(&client_id) ||
      !settings->LastAttemptTime(&last_attempt)) {
    err << "error: can't read " << WideToUTF8(settings->file_path()) << "\n";
    return kToolOperationFailed;
  }
  out << absl::StrFormat("%-28s %s\n", "Uploads", enabled ? "enabled" : "disabled");
  out << absl::StrFormat("%-28s %s\n", "Client id", client_id.ToString());
  out << absl::StrFormat("%-28s %s\n", "Last upload attempt (UTC)", FormatTime(last_attempt));
  return kToolOk;
}

}  // namespace

// Defined between the two unnamed namespaces because the header declares it for other callers. 0
// stands for "no time" and gives "-", so the epoch itself can't be shown.
std::string FormatTime(int64_t seconds) {
  if (seconds == 0) return "-";
  time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  // A time that can't be converted is shown as its raw number of seconds, so the value isn't lost.
  if (gmtime_s(&utc, &t) != 0) return absl::StrFormat("%d", seconds);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections: 86400 gives tm_year 70,
  // tm_mon 0 and tm_mday 2, printed as "1970-01-02 00:00:00".
  return absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                         utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

namespace {

// The command itself; RunDatabaseTool turns a busy database into its own answer.
[[nodiscard]] int RunCommand(const std::vector<std::wstring>& argv, std::ostream& out,
                             std::ostream& err) {
  CommandLine command_line(argv);
  std::vector<std::wstring> args = command_line.GetArgs();
  // Handled before the required arguments are checked, so --help works without a database or a
  // command.
  if (command_line.ContainsSwitch("help")) {
    out << kUsage;
    return kToolOk;
  }
  std::wstring path = command_line.SwitchValuePath("database");
  if (path.empty() || args.empty()) {
    err << "error: " << (path.empty() ? "--database=DIR is required" : "no command given")
        << "\n"
        << kUsage;
    return kToolUsage;
  }
  const std::wstring& command = args[0];
  static const wchar_t* const kCommands[] = {L"list",    L"show",           L"consent",
                                             L"request-upload", L"remove", L"signatures"};
  // Checked before the database is opened, so a mistyped command together with --create makes no
  // new database. A name added to kCommands also needs its own branch below: without one it would
  // run on to the UUID commands and be treated as request-upload.
  if (std::none_of(std::begin(kCommands), std::end(kCommands),
                   [&](const wchar_t* c) { return command == c; })) {
    err << "error: unknown command '" << WideToUTF8(command) << "'\n" << kUsage;
    return kToolUsage;
  }
  const bool create = command_line.ContainsSwitch("create");
  if (!create && (!IsDirectory(JoinPath(path, L"reports"), true) ||
                  !IsDirectory(JoinPath(path, L"attachments"), true))) {
    err << "error: " << WideToUTF8(path)
        << " is not a crash report database (no reports and attachments directories)\n";
    return kToolBadDatabase;
  }
  // Without --create the tool only works on existing databases.
  std::unique_ptr<CrashReportDatabaseWin> db = CrashReportDatabaseWin::Open(path, create);
  if (!db) {
    err << "error: can't open the crash report database at " << WideToUTF8(path) << "\n";
    return kToolBadDatabase;
  }
  // Has to come before the first command touches `db`, so that the limit applies to that command's
  // waits.
  db->SetMetadataWaitLimit(kBusyWaitMs);

  if (command == L"list") {
    if (args.size() != 1) {
      err << "error: list takes no arguments\n";
      return kToolUsage;
    }
    return List(db.get(), out, err);
  }
  if (command == L"consent") return Consent(db.get(), args, out, err);
  if (command == L"signatures") {
    if (args.size() != 1) {
      err << "error: signatures takes no arguments\n";
      return kToolUsage;
    }
    return ListSignatures(db.get(), out, err);
  }

  // The commands left at this point, show, remove and request-upload, all work on one report and
  // share the UUID parsing.
  UUID uuid;
  int exit_code = kToolOk;
  if (!ParseUUIDArgument(args, &uuid, err, &exit_code)) return exit_code;
  if (command == L"show") {
    return Show(db.get(), uuid, command_line.ContainsSwitch("all-threads"), out, err);
  }
  // "show" has returned by now, so whatever isn't "remove" is request-upload.
  DatabaseStatus status = command == L"remove" ? db->RemoveReport(uuid)
                                               : db->RequestUserUpload(uuid);
  if (status != DatabaseStatus::kOk) {
    err << "error: report " << uuid.ToString() << ": " << StatusText(status) << "\n";
    return kToolOperationFailed;
  }
  out << (command == L"remove" ? "Removed report " : "Upload requested for report ")
      << uuid.ToString() << "\n";
  return kToolOk;
}

}  // namespace

// Buffers the command's errors so that they can be dropped: when another process holds the
// metadata file, the command sees just a failed operation, and its message would blame the report
// or a file. `out` is not buffered.
int RunDatabaseTool(const std::vector<std::wstring>& argv, std::ostream& out,
                    std::ostream& err) {
  std::ostringstream command_err;
  const int code = RunCommand(argv, out, command_err);
  // Only exit code 1 is replaced; success, usage errors and a bad path or UUID keep their own
  // answers. The busy flag belongs to the thread, so RunCommand has to run on the thread that asks
  // for it here.
  if (code == kToolOperationFailed && CrashReportDatabaseWin::MetadataWasBusyOnThisThread()) {
    // The division is in whole seconds: 3000 prints 3, but 2500 would print 2. The usage text
    // spells out "3 s" by hand and has to be changed along with kBusyWaitMs.
    err << "error: the database is busy: another process has held its metadata file for "
           "more than "
        << kBusyWaitMs / 1000 << " s; try again later\n";
    return kToolBusy;
  }
  err << command_err.str();
  return code;
}

}  // namespace faultbay::tools
