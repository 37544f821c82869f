// The fallback crash handler end to end, with real processes: a crash handler that
// really crashes ends as a report of its own database, written through the fallback
// process; and the fallback process's exit codes for bad, unusable and good requests.
#include "quasar/app/fallback_handler_main_win.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/handler/minidump_to_upload_parameters.h"
#include "faultbay/snapshot/minidump/process_snapshot_minidump.h"
#include "faultbay/util/file_reader_win.h"
#include "quasar/app/test/fallback_crash_run_win.h"
#include "quasar/app/test/fallback_dump_bytes.h"
#include "quasar/app/test/test_install_win.h"
#include "test/child_process.h"

namespace quasar {
namespace {

using kestrel_test::ChildProcess;
using quasar::test::FallbackDumpBytes;

std::string RawBytes(const faultbay::UUID& uuid) {
  return std::string(reinterpret_cast<const char*>(&uuid), sizeof(uuid));
}

TEST(FallbackHandlerTest, HandlerCrashEndsAsAFallbackReport) {
  quasar::test::TestInstall install;
  ASSERT_TRUE(install.Create(quasar::test::ModuleLayout::kVersioned));
  quasar::test::FallbackCrashRun run = quasar::test::CrashHandlerInInstall(install, {});
  // The fallback process ends the crashed handler with its own code.
  ASSERT_EQ(run.handler_exit_code, std::optional<uint32_t>(kFallbackTerminationCode));
  ASSERT_EQ(run.pending_reports, 1u);
  ASSERT_TRUE(run.dump);
  std::optional<FallbackDumpBytes> dump = quasar::test::ParseFallbackDumpBytes(*run.dump);
  ASSERT_TRUE(dump);

  // Header and directory as the tidying leaves them.
  EXPECT_EQ(dump->version, 0x0000A793u);
  EXPECT_EQ(dump->number_of_streams, dump->streams.size());
  for (const FallbackDumpBytes::Stream& stream : dump->streams) EXPECT_NE(stream.type, 0u);
  EXPECT_EQ(dump->flags, 0x1920u);  // the stable channel's dump type
  // The crash: the handler's fault on its main thread.
  EXPECT_EQ(dump->exception_code, 0xC0000005u);
  EXPECT_EQ(dump->exception_thread_id, run.handler_thread_id);

  // The record: this report and the database's client.
  EXPECT_EQ(dump->info_version, 1u);
  EXPECT_EQ(dump->report_id, RawBytes(run.report_id));
  ASSERT_TRUE(run.client_id);
  EXPECT_EQ(dump->client_id, RawBytes(*run.client_id));

  // The dictionary: keys in byte order (upper-case memory keys first), no "channel"
  // for the stable channel's empty name, strings packed back to back up to the
  // dictionary at the very end of the file.
  std::vector<std::string> keys;
  for (const FallbackDumpBytes::Entry& entry : dump->entries) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ProcessPeakPagefileUsage",
                                            "ProcessPeakWorkingSetSize", "ProcessPrivateUsage",
                                            "SystemCommitLimit", "SystemCommitRemaining", "plat",
                                            "prod", "ptype", "ver"}));
  EXPECT_EQ(dump->Value("prod"), std::optional<std::string>("Kestrel"));
  EXPECT_EQ(dump->Value("ver"), std::optional<std::string>("156.0.0.22-devel"));
  EXPECT_EQ(dump->Value("plat"), std::optional<std::string>("Win64"));
  EXPECT_EQ(dump->Value("ptype"), std::optional<std::string>("faultbay-handler"));
  // Wine keeps PrivateUsage at 0 for every process, so "ProcessPrivateUsage" is "0"
  // here; on Windows it is the handler's private bytes in pages.
  for (const char* key : {"ProcessPeakPagefileUsage", "ProcessPeakWorkingSetSize",
                          "ProcessPrivateUsage", "SystemCommitLimit", "SystemCommitRemaining"}) {
    SCOPED_TRACE(key);
    const std::string value = dump->Value(key).value_or("");
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos);
  }
  EXPECT_GT(std::stoull(*dump->Value("SystemCommitLimit")),
            std::stoull(*dump->Value("SystemCommitRemaining")) - 1);
  EXPECT_GT(std::stoull(*dump->Value("ProcessPeakWorkingSetSize")), 0u);
  ASSERT_EQ(dump->entries.size(), 9u);
  const FallbackDumpBytes::Entry& plat = dump->entries[5];
  EXPECT_EQ(run.dump->substr(plat.key_rva, 17), std::string("\x04\0\0\0plat\x05\0\0\0Win64", 17));
  EXPECT_EQ(dump->entries[6].key_rva, plat.key_rva + 17);
  for (size_t i = 1; i < dump->entries.size(); ++i) {
    const FallbackDumpBytes::Entry& previous = dump->entries[i - 1];
    EXPECT_EQ(dump->entries[i].key_rva, previous.value_rva + 4 + previous.value.size()) << i;
  }
  const FallbackDumpBytes::Entry& last = dump->entries.back();
  EXPECT_EQ(dump->dictionary_rva, last.value_rva + 4 + last.value.size());
  EXPECT_EQ(dump->dictionary_size, 4 + 8 * 9u);
  EXPECT_EQ(run.dump->size(), dump->dictionary_rva + dump->dictionary_size);

  // The program's own reader takes the report like any other: its upload fields are
  // the dictionary, and the client id is the database's.
  faultbay::FileReader reader;
  ASSERT_TRUE(reader.Open(run.dump_path));
  faultbay::MinidumpProcessReader reader_dump;
  ASSERT_TRUE(reader_dump.Initialize(&reader));
  std::map<std::string, std::string> fields = faultbay::UploadParametersFromMinidump(reader_dump);
  EXPECT_EQ(fields["prod"], "Kestrel");
  EXPECT_EQ(fields["ptype"], "faultbay-handler");
  EXPECT_EQ(fields["plat"], "Win64");
  EXPECT_EQ(fields["guid"], run.client_id->ToString());

  // For the lldb check (fallback_lldb_check.sh): the dump and its crashing thread.
  wchar_t keep[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"FALLBACK_KEEP_DUMP", keep, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    ASSERT_TRUE(kestrel_test::WriteFileBytes(keep, *run.dump));
    char expect[64];
    snprintf(expect, sizeof(expect), "exception_thread=0x%x\n", run.handler_thread_id);
    ASSERT_TRUE(kestrel_test::WriteFileBytes(std::wstring(keep) + L".expect", expect));
  }
}

// The handler's own crash filter runs first: while another thread of the handler holds
// the process heap's lock, the filter must not touch the heap (nor any lock), or the
// fallback never starts and the crash leaves nothing.
TEST(FallbackHandlerTest, HandlerCrashWithTheHeapLockedEndsAsAFallbackReport) {
  quasar::test::TestInstall install;
  ASSERT_TRUE(install.Create(quasar::test::ModuleLayout::kVersioned));
  quasar::test::FallbackCrashRun run =
      quasar::test::CrashHandlerInInstall(install, {}, L"--test-crash-with-heap-locked");
  ASSERT_EQ(run.handler_exit_code, std::optional<uint32_t>(kFallbackTerminationCode));
  ASSERT_EQ(run.pending_reports, 1u);
  ASSERT_TRUE(run.dump);
  std::optional<FallbackDumpBytes> dump = quasar::test::ParseFallbackDumpBytes(*run.dump);
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->exception_code, 0xC0000005u);
  EXPECT_EQ(dump->exception_thread_id, run.handler_thread_id);
  EXPECT_EQ(dump->Value("ptype"), std::optional<std::string>("faultbay-handler"));
}

// A process for the fallback handler to dump: its main thread's context and a made-up
// access violation stand in for a crash. Writes the address of its EXCEPTION_POINTERS
// to the file args[0], then sets the event args[1] and sleeps.
KESTREL_CHILD_MAIN(FallbackDumpTarget) {
  static EXCEPTION_RECORD record = {};
  static CONTEXT context = {};
  static EXCEPTION_POINTERS pointers = {&record, &context};
  RtlCaptureContext(&context);
  record.ExceptionCode = 0xC0000005;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  if (args.size() < 2) return 80;
  if (!kestrel_test::WriteFileBytes(
          args[0], std::to_string(reinterpret_cast<uintptr_t>(&pointers))))
    return 81;
  base::win::ScopedHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str()));
  if (!ready.is_valid() || !SetEvent(ready.get())) return 82;
  Sleep(60000);
  return 83;
}

TEST(FallbackHandlerTest, ExitCodes) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  struct Case {
    const char* name;
    // "{h}" is replaced by the handle value, "{t}" by the target's thread, "{p}" by its
    // exception pointers' address, "{db}" by the database.
    std::wstring arguments;
    DWORD access;  // of the handle the fallback process inherits
    uint32_t exit_code;
    bool report;
    bool target_terminated;
    bool target_ended_before = false;
  } cases[] = {
      {"no switches", L"", 0x451, 1, false, false},
      {"process 0", L"--process=0 --thread={t} --exception-pointers={p} --database={db}", 0x451, 1,
       false, false},
      {"process abc", L"--process=abc --thread={t} --exception-pointers={p} --database={db}", 0x451,
       1, false, false},
      {"no thread", L"--process={h} --exception-pointers={p} --database={db}", 0x451, 1, false,
       false},
      {"bad pointers", L"--process={h} --thread={t} --exception-pointers=-1 --database={db}", 0x451,
       1, false, false},
      {"no database", L"--process={h} --thread={t} --exception-pointers={p}", 0x451, 1, false,
       false},
      {"database missing", L"--process={h} --thread={t} --exception-pointers={p} --database={db}\\x",
       0x451, 2, false, false},
      // A process that has ended cannot be read: no dump.
      {"ended process", L"--process={h} --thread={t} --exception-pointers={p} --database={db}",
       0x451, 2, false, false, true},
      // Without PROCESS_TERMINATE the dump is stored, the process lives on.
      {"cannot terminate", L"--process={h} --thread={t} --exception-pointers={p} --database={db}",
       0x450, 3, true, false},
      {"dumped and terminated",
       L"--process={h} --thread={t} --exception-pointers={p} --database={db}", 0x451, 0, true, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring database = temp.path() + L"\\db" + std::to_wstring(++index);
    {
      std::unique_ptr<faultbay::CrashReportDatabase> db =
          faultbay::CrashReportDatabase::Create(database, /*may_create=*/true);
      ASSERT_TRUE(db);
    }
    const std::wstring address_file = temp.path() + L"\\address" + std::to_wstring(index);
    quasar::test::NamedEvent ready = quasar::test::CreateUniqueEvent(L"fallback_target");
    std::optional<ChildProcess> target =
        kestrel_test::SpawnChild("FallbackDumpTarget", {address_file, ready.name});
    ASSERT_TRUE(target);
    ASSERT_EQ(WaitForSingleObject(ready.handle.get(), 30000), WAIT_OBJECT_0);
    std::optional<std::string> address = kestrel_test::ReadFileBytes(address_file);
    ASSERT_TRUE(address);
    HANDLE inheritable = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), target->process(), GetCurrentProcess(),
                                &inheritable, c.access, TRUE, 0));
    base::win::ScopedHandle owned(inheritable);
    if (c.target_ended_before) {
      target->Terminate(7);
      ASSERT_EQ(target->WaitForExit(30000), std::optional<uint32_t>(7u));
    }

    std::wstring arguments = c.arguments;
    auto replace = [&](const std::wstring& from, const std::wstring& to) {
      for (size_t at; (at = arguments.find(from)) != std::wstring::npos;)
        arguments.replace(at, from.size(), to);
    };
    replace(L"{h}", std::to_wstring(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(inheritable))));
    replace(L"{t}", std::to_wstring(target->tid()));
    replace(L"{p}", UTF8ToWide(*address));
    replace(L"{db}", database);

    quasar::test::TestInstall install;
    ASSERT_TRUE(install.Create(quasar::test::ModuleLayout::kVersioned));
    quasar::test::RunResult result = install.Run(
        L"--type=fallback-handler " + arguments, {.timeout_ms = 120000, .inherit = {inheritable}});
    ASSERT_TRUE(result.exit_code);
    EXPECT_EQ(*result.exit_code, c.exit_code);
    EXPECT_EQ(quasar::test::CountPendingReports(database), c.report ? 1u : 0u);
    if (c.target_terminated) {
      EXPECT_EQ(target->WaitForExit(30000), std::optional<uint32_t>(kFallbackTerminationCode));
    } else if (!c.target_ended_before) {
      EXPECT_FALSE(target->WaitForExit(0).has_value());
    }
    // Nothing of its own is logged by the fallback process.
    EXPECT_EQ(result.log.find("allback"), std::string::npos) << result.log;
    target->Terminate(0);
  }
}

}  // namespace
}  // namespace quasar
