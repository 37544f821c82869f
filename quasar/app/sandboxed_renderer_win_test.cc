// The stand-in browser's sandbox mode end to end: kestrel.exe starts as the browser,
// its main module starts `kestrel.exe --type=renderer` through the broker services
// with a file rule for one folder, and the renderer, a target that has lowered its
// rights, opens files, opens a named event and is read from outside while it stays
// alive: its primary token (the lockdown token: every group deny-only, no privileges),
// its main thread (no impersonation token left) and its job. Then it crashes. Then the
// renderer's outcome lines, the browser's report and standard output, and both exit
// codes.
//
// A second case gives the renderer a crash handler: it registers before it lowers its
// rights, asks for a dump without a crash, goes on, and crashes; both reach the
// handler's database as reports.
//
// Wine run as root opens every file whatever the token, so the browser writes a made
// refusal into the renderer (KESTREL_STANDIN_SANDBOX_REFUSE): the renderer's file
// interceptors refuse their own direct call for names holding the marker, and the
// request goes to the broker, which opens what its rules allow with its own rights.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

#include <sddl.h>
#include "faultbay/client/crash_report_database.h"
#include "faultbay/handler/test/persistent_handler_win.h"
#include "faultbay/minidump/test/minidump_file_view.h"
#include "quasar/app/test/test_install_win.h"
#include "sandbox/win/src/test/file_links_win.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "sandbox/win/src/test/token_readers_win.h"
#include "test/child_process.h"

namespace quasar::test {
namespace {

// The names the broker keeps in a filtered environment.
const std::set<std::string> kKeptNames = {"Path", "SystemDrive", "SystemRoot", "TEMP",
                                          "TMP",  "LOCALAPPDATA", "QUASAR_FAULTBAY_PIPE_NAME"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Polls `path` until `ready` accepts its text or the deadline passes.
std::string WaitForFile(const std::wstring& path, bool (*ready)(const std::string&),
                        ULONGLONG deadline) {
  std::string text;
  while (GetTickCount64() < deadline) {
    text = kestrel_test::ReadFileBytes(path).value_or("");
    if (ready(text)) return text;
    Sleep(10);
  }
  return text;
}

bool HasPidOrError(const std::string& report) {
  return report.find("sandboxed-renderer-pid=") != std::string::npos ||
         report.find("sandboxed-renderer-error=") != std::string::npos;
}

// The renderer has lowered its rights and done its opens; it now stays alive.
bool HasOpenedEventLine(const std::string& outcomes) {
  const size_t at = outcomes.find("open-event ");
  return at != std::string::npos && outcomes.find('\n', at) != std::string::npos;
}

// An event only Everyone may open: the lockdown token holds Everyone deny-only.
base::win::ScopedHandle EventForEveryoneOnly(const std::wstring& name) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return base::win::ScopedHandle();
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
  base::win::ScopedHandle event(CreateEventW(&attributes, TRUE, FALSE, name.c_str()));
  LocalFree(descriptor);
  return event;
}

std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

TEST(SandboxedRendererTest, BrowserStartsALockedDownRendererInAJob) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  // The rule's folder, with the outcomes file; below it and beside it a folder named
  // by the made refusal.
  const std::wstring folder = install.root() + L"\\renderer files";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring outcomes_path = folder + L"\\outcomes.txt";
  const std::wstring marker = L"\\kestrel-made-refusal\\";
  const std::wstring inside = folder + marker;
  const std::wstring outside = install.root() + marker;
  ASSERT_TRUE(CreateDirectoryW(inside.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
  const std::wstring allowed_file = inside + L"allowed.txt";
  const std::wstring missing_file = inside + L"missing.txt";
  const std::wstring outside_file = outside + L"outside.txt";
  ASSERT_TRUE(kestrel_test::WriteFileBytes(allowed_file, "allowed bytes"));
  ASSERT_TRUE(kestrel_test::WriteFileBytes(outside_file, "outside bytes"));
  // A link below the rule's folder that leads to the folder beside it, planted from
  // outside the sandbox (a junction on Windows, a host symbolic link under Wine).
  const std::optional<sandbox::test::LinkKind> link =
      sandbox::test::MakeFolderLink(inside + L"link", outside);
  ASSERT_TRUE(link);
  const std::wstring linked_file = inside + L"link\\outside.txt";
  ASSERT_EQ(kestrel_test::ReadFileBytes(linked_file).value_or(""), "outside bytes")
      << sandbox::test::LinkKindName(*link);
  const std::wstring event_name =
      L"Local\\kestrel-renderer-event-" + std::to_wstring(GetCurrentProcessId());
  base::win::ScopedHandle event = EventForEveryoneOnly(event_name);
  ASSERT_TRUE(event.is_valid()) << GetLastError();
  const std::wstring stdout_path = install.root() + L"\\stdout.txt";
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  base::win::ScopedHandle stdout_file(
      CreateFileW(stdout_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(stdout_file.is_valid());

  // Long enough to be read from outside on a loaded machine; the reads below check
  // that the renderer still runs when they are done.
  constexpr int kStayAliveMs = 4000;
  RunOptions options;
  options.env = {L"KESTREL_STANDIN_SANDBOX_RENDERER=1",
                 L"KESTREL_STANDIN_SANDBOX_FOLDER=" + folder,
                 L"KESTREL_STANDIN_SANDBOX_REFUSE=" + marker,
                 L"KESTREL_STANDIN_OUTCOMES=" + outcomes_path,
                 L"KESTREL_STANDIN_OPEN_FILES=" + allowed_file + L"|" + missing_file + L"|" +
                     outside_file + L"|" + linked_file,
                 L"KESTREL_STANDIN_OPEN_EVENT=" + event_name,
                 L"KESTREL_STANDIN_CRASH=1",
                 L"KESTREL_STANDIN_STAY_ALIVE_MS=" + std::to_wstring(kStayAliveMs),
                 L"KESTREL_STANDIN_EXIT_CODE=5",
                 // Not among the kept names: the renderer must not see it.
                 L"KESTREL_SANDBOX_RUN_TEST_MARK=1"};
  options.std_output = stdout_file.get();
  std::optional<kestrel_test::ChildProcess> browser = install.Start(L"", options);
  ASSERT_TRUE(browser);
  stdout_file.Close();

  const ULONGLONG deadline = GetTickCount64() + 60000;
  const std::string early_report = WaitForFile(install.report_path(), &HasPidOrError, deadline);
  Report report = ParseReport(early_report);
  ASSERT_EQ(report.count("sandboxed-renderer-pid"), 1u) << early_report;
  const uint32_t pid = static_cast<uint32_t>(std::stoul(report["sandboxed-renderer-pid"]));
  ASSERT_NE(pid, 0u);

  // The renderer, from outside, once it has lowered its rights and while it stays
  // alive.
  const std::string early_outcomes = WaitForFile(outcomes_path, &HasOpenedEventLine, deadline);
  ASSERT_TRUE(HasOpenedEventLine(early_outcomes)) << early_outcomes;
  base::win::ScopedHandle renderer(
      OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid));
  ASSERT_TRUE(renderer.is_valid()) << GetLastError();
  HANDLE raw_token = nullptr;
  ASSERT_TRUE(OpenProcessToken(renderer.get(), TOKEN_QUERY, &raw_token)) << GetLastError();
  base::win::ScopedHandle token(raw_token);
  const std::vector<sandbox::test::GroupRecord> groups = sandbox::test::ReadGroups(token.get());
  const auto privileges = sandbox::test::ReadPrivileges(token.get());
  const std::optional<sandbox::test::GroupRecord> user = sandbox::test::ReadUser(token.get());
  // LowerRights dropped the main thread's impersonation token (the initial token).
  const uint32_t tid = static_cast<uint32_t>(std::stoul(report["sandboxed-renderer-tid"]));
  base::win::ScopedHandle main_thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, tid));
  ASSERT_TRUE(main_thread.is_valid()) << GetLastError();
  HANDLE raw_thread_token = nullptr;
  const bool thread_has_token =
      OpenThreadToken(main_thread.get(), TOKEN_QUERY, TRUE, &raw_thread_token) != FALSE;
  const DWORD thread_token_error = thread_has_token ? 0 : GetLastError();
  base::win::ScopedHandle thread_token(thread_has_token ? raw_thread_token : nullptr);
  BOOL in_job = FALSE;
  ASSERT_TRUE(IsProcessInJob(renderer.get(), nullptr, &in_job)) << GetLastError();
  const bool read_while_alive = WaitForSingleObject(renderer.get(), 0) == WAIT_TIMEOUT;

  EXPECT_TRUE(read_while_alive) << "the renderer ended before it was read";
  EXPECT_TRUE(in_job);
  // The lockdown token: every group of the browser's token is there, deny-only and
  // not enabled, except the logon SID and the integrity group, which the lockdown
  // level leaves as they are.
  auto kept_as_is = [](uint32_t attributes) {
    return (attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID ||
           (attributes & SE_GROUP_INTEGRITY) != 0;
  };
  base::win::ScopedHandle own_token = sandbox::test::OpenOwnProcessToken();
  std::map<std::string, uint32_t> own_groups;
  for (const sandbox::test::GroupRecord& group : sandbox::test::ReadGroups(own_token.get())) {
    own_groups[group.sid] = group.attributes;
  }
  std::set<std::string> renderer_sids;
  int deny_only = 0;
  for (const sandbox::test::GroupRecord& group : groups) {
    SCOPED_TRACE(group.sid);
    renderer_sids.insert(group.sid);
    ASSERT_EQ(own_groups.count(group.sid), 1u);
    if (kept_as_is(group.attributes)) {
      EXPECT_EQ(group.attributes, own_groups[group.sid]);
      continue;
    }
    ++deny_only;
    EXPECT_EQ(group.attributes & SE_GROUP_USE_FOR_DENY_ONLY, SE_GROUP_USE_FOR_DENY_ONLY);
    EXPECT_EQ(group.attributes & SE_GROUP_ENABLED, 0u);
  }
  EXPECT_GT(deny_only, 0);
  EXPECT_EQ(renderer_sids.size(), own_groups.size());
  EXPECT_FALSE(thread_has_token);
  EXPECT_EQ(thread_token_error, static_cast<DWORD>(ERROR_NO_TOKEN));
  EXPECT_TRUE(privileges.empty()) << privileges.size() << " privileges left";
  ASSERT_TRUE(user);
  const std::optional<sandbox::test::GroupRecord> own_user =
      sandbox::test::ReadUser(own_token.get());
  ASSERT_TRUE(own_user);
  EXPECT_EQ(user->sid, own_user->sid);
  if (sandbox::test::RunningUnderWine()) {
    // Wine keeps a deny-only user SID's attributes at 0.
    EXPECT_EQ(user->attributes, 0u);
  } else {
    EXPECT_EQ(user->attributes, static_cast<uint32_t>(SE_GROUP_USE_FOR_DENY_ONLY));
  }

  // The browser resumed the renderer, waited for it, and returns its own exit code.
  EXPECT_EQ(browser->WaitForExit(60000), 5u);
  report = ParseReport(kestrel_test::ReadFileBytes(install.report_path()).value_or(""));
  EXPECT_EQ(report["sandboxed-renderer-spawn-result"], "0");
  EXPECT_EQ(report["sandboxed-renderer-before-create-calls"], "1");
  EXPECT_EQ(report["sandboxed-renderer-made-refusal"], WideToUTF8(marker));
  // The renderer crashed at the end: an access violation.
  EXPECT_EQ(report["sandboxed-renderer-exit-code"], std::to_string(0xC0000005u));
  EXPECT_EQ(report.count("sandboxed-renderer-error"), 0u);
  // The browser itself got the broker and no target services.
  EXPECT_NE(report["sandbox_broker"], "0x0");
  EXPECT_EQ(report["sandbox_target"], "0x0");
  const std::string standard_output = kestrel_test::ReadFileBytes(stdout_path).value_or("");
  EXPECT_EQ(standard_output, "sandboxed-renderer-pid=" + std::to_string(pid) + "\n");

  // What the renderer did, one line per outcome.
  const std::vector<std::string> lines =
      Lines(kestrel_test::ReadFileBytes(outcomes_path).value_or(""));
  ASSERT_EQ(lines.size(), 10u) << kestrel_test::ReadFileBytes(outcomes_path).value_or("");
  // kestrel.exe's IsSandboxedProcess: the broker wrote the shared section's handle.
  EXPECT_EQ(lines[0], "started sandboxed=1");
  ASSERT_EQ(lines[1].rfind("environment ", 0), 0u) << lines[1];
  const std::set<std::string> names = Words(lines[1].substr(12));
  EXPECT_EQ(names.count("KESTREL_SANDBOX_RUN_TEST_MARK"), 0u) << lines[1];
  EXPECT_EQ(names.count("KESTREL_STANDIN_OUTCOMES"), 0u) << lines[1];
  EXPECT_EQ(names.count("SystemRoot"), 1u) << lines[1];
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Wine puts its own variables (WINELOADER, WINEDATADIR, ...) into every new
    // process's environment, after the broker filtered it.
    if (sandbox::test::RunningUnderWine() && name.rfind("WINE", 0) == 0) continue;
    EXPECT_EQ(kKeptNames.count(name), 1u) << lines[1];
  }
  // Initialize succeeded at the entry, and LowerRights returned (a failed step would
  // have ended the renderer with 7006-7013).
  EXPECT_EQ(lines[2], "lowered-rights initialize=0");
  // Each of the four names holds the marker, so each direct open was refused inside
  // the renderer and went to the broker. The rule's file: the broker opened it and
  // handed over the handle, the bytes are the file's. A missing file below the rule's
  // folder: the broker's own open answered, "not found" and not a refusal. A file
  // beside the folder: the broker's rules refused it.
  EXPECT_EQ(lines[3], "open-file " + WideToUTF8(allowed_file) +
                          " opened=1 error=0 bytes=13 text=allowed bytes");
  EXPECT_EQ(lines[4], "open-file " + WideToUTF8(missing_file) + " opened=0 error=" +
                          std::to_string(ERROR_FILE_NOT_FOUND) + " bytes=0 text=");
  EXPECT_EQ(lines[5], "open-file " + WideToUTF8(outside_file) + " opened=0 error=" +
                          std::to_string(ERROR_ACCESS_DENIED) + " bytes=0 text=");
  // The same file through the link below the folder: the name matches the rule, but
  // the open would land beside the folder, so the broker refuses it.
  EXPECT_EQ(lines[6], "open-file " + WideToUTF8(linked_file) + " opened=0 error=" +
                          std::to_string(ERROR_ACCESS_DENIED) + " bytes=0 text=");
  // No rule forwards events: the lowered token's own access check refuses it.
  EXPECT_EQ(lines[7], "open-event " + WideToUTF8(event_name) + " opened=0 error=" +
                          std::to_string(ERROR_ACCESS_DENIED));
  EXPECT_EQ(lines[8], "stayed-alive " + std::to_string(kStayAliveMs));
  EXPECT_EQ(lines[9], "crashing");
}

// The exception code of a requested dump (standins/renderer_operations_win.h).
constexpr uint32_t kRequestedDumpExceptionCode = 0x4B530001;

// What one stored report's dump says of its exception.
struct DumpException {
  uint32_t code = 0;
  uint32_t thread_id = 0;
  bool operator<(const DumpException& other) const {
    return code != other.code ? code < other.code : thread_id < other.thread_id;
  }
};

std::optional<DumpException> ReadDumpException(const std::wstring& path) {
  std::optional<std::string> bytes = kestrel_test::ReadFileBytes(path);
  if (!bytes) return std::nullopt;
  const faultbay::test::MinidumpFileView view(std::move(*bytes));
  const faultbay::MinidumpExceptionStream* stream =
      view.Stream<faultbay::MinidumpExceptionStream>(6);
  if (stream == nullptr) return std::nullopt;
  return DumpException{stream->ExceptionRecord.ExceptionCode, stream->ThreadId};
}

// Polls the database at `path` until it holds `count` pending reports.
std::vector<faultbay::ReportRecord> WaitForPendingReports(const std::wstring& path, size_t count,
                                                          ULONGLONG deadline) {
  std::vector<faultbay::ReportRecord> reports;
  while (GetTickCount64() < deadline) {
    std::unique_ptr<faultbay::CrashReportDatabase> database =
        faultbay::CrashReportDatabase::Create(path, /*may_create=*/false);
    reports.clear();
    if (database && database->ListPendingReports(&reports) == faultbay::DatabaseStatus::kOk &&
        reports.size() >= count) {
      return reports;
    }
    Sleep(50);
  }
  return reports;
}

TEST(SandboxedRendererTest, RendererReportsARequestedDumpAndItsCrashToTheHandler) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  const std::wstring folder = install.root() + L"\\renderer files";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring outcomes_path = folder + L"\\outcomes.txt";
  const std::wstring database = install.root() + L"\\db";
  faultbay::test::PersistentHandler handler(database);
  ASSERT_TRUE(handler.serving());

  RunOptions options;
  options.env = {L"KESTREL_STANDIN_SANDBOX_RENDERER=1",
                 L"KESTREL_STANDIN_SANDBOX_FOLDER=" + folder,
                 L"KESTREL_STANDIN_OUTCOMES=" + outcomes_path,
                 L"KESTREL_STANDIN_REQUEST_DUMP=1",
                 L"KESTREL_STANDIN_CRASH=1",
                 L"KESTREL_STANDIN_EXIT_CODE=0",
                 // Kept in the renderer's filtered environment.
                 L"QUASAR_FAULTBAY_PIPE_NAME=" + handler.pipe_name()};
  std::optional<kestrel_test::ChildProcess> browser = install.Start(L"", options);
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->WaitForExit(120000), 0u);
  Report report = ParseReport(kestrel_test::ReadFileBytes(install.report_path()).value_or(""));
  ASSERT_EQ(report.count("sandboxed-renderer-tid"), 1u);
  const std::string tid = report["sandboxed-renderer-tid"];
  // The handler ended the crashed renderer with the crash's exception code.
  EXPECT_EQ(report["sandboxed-renderer-exit-code"], std::to_string(0xC0000005u));
  EXPECT_EQ(report.count("sandboxed-renderer-error"), 0u);

  const std::string outcomes = kestrel_test::ReadFileBytes(outcomes_path).value_or("");
  const std::vector<std::string> lines = Lines(outcomes);
  ASSERT_EQ(lines.size(), 5u) << outcomes;
  EXPECT_EQ(lines[0], "started sandboxed=1");
  EXPECT_EQ(lines[2], "lowered-rights initialize=0");
  // The handler wrote the dump and let the renderer go on, with its lowered rights,
  // to its crash.
  EXPECT_EQ(lines[3], "requested-dump result=done thread=" + tid);
  EXPECT_EQ(lines[4], "crashing");

  // Two reports: the requested dump, as the renderer's main thread saw it, and the
  // crash, on the same thread.
  const std::vector<faultbay::ReportRecord> reports =
      WaitForPendingReports(database, 2, GetTickCount64() + 60000);
  ASSERT_EQ(reports.size(), 2u);
  std::set<DumpException> exceptions;
  for (const faultbay::ReportRecord& record : reports) {
    std::optional<DumpException> exception = ReadDumpException(record.file_path);
    ASSERT_TRUE(exception) << WideToUTF8(record.file_path);
    exceptions.insert(*exception);
  }
  const uint32_t thread_id = static_cast<uint32_t>(std::stoul(tid));
  const std::set<DumpException> expected = {{kRequestedDumpExceptionCode, thread_id},
                                            {0xC0000005u, thread_id}};
  EXPECT_EQ(exceptions.size(), 2u);
  for (const DumpException& e : expected) {
    SCOPED_TRACE(e.code);
    EXPECT_EQ(exceptions.count(e), 1u);
  }
  EXPECT_TRUE(handler.still_running());
}

}  // namespace
}  // namespace quasar::test
