// Signatures and stacks of real crashes: clients of a real crash handler crash at
// known places (triage/test/triage_crash_client_win.h), and the stored reports are read
// back by DumpTriage and by the database tool.
//
// With FAULTBAY_TRIAGE_KEEP_DIR set (a Windows path), StacksOfCrashesInEveryKindOfPlace
// keeps its database there and writes "<place>=<uuid>" lines to places.txt beside it,
// for the host's lldb to read the same dumps (triage_lldb_check.py).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/strings/utf_convert.h"
#include "faultbay/client/crash_report_database_win.h"
#include "faultbay/handler/test/persistent_handler_win.h"
#include "faultbay/triage/dump_triage.h"
#include "faultbay/triage/test/triage_crash_client_win.h"
#include "faultbay/util/file_reader_win.h"
#include "test/child_process.h"
#include "tools/database_tool.h"

namespace faultbay {
namespace {

using test::CrashAt;
using test::CrashPlace;
using test::ExecutableOffset;

std::unique_ptr<FileReaderInterface> OpenFile(const std::string& path) {
  auto reader = std::make_unique<FileReader>();
  if (GetFileAttributesW(UTF8ToWide(path).c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
  if (!reader->Open(UTF8ToWide(path))) return nullptr;
  return reader;
}

std::string ExecutableName() {
  std::wstring self = kestrel_test::SelfPath();
  std::string name = WideToUTF8(self.substr(self.find_last_of(L"\\/") + 1));
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string RunTool(const std::wstring& database, std::vector<std::wstring> args, int* code) {
  std::vector<std::wstring> argv = {L"faultbay_database_tool", L"--database=" + database};
  argv.insert(argv.end(), args.begin(), args.end());
  std::ostringstream out, err;
  *code = tools::RunDatabaseTool(argv, out, err);
  return out.str() + err.str();
}

// One expected frame: the module and the function whose code holds the offset.
struct ExpectedFrame {
  std::string module;
  uint64_t function_offset;
  const char* function;
};

// Functions here are small; a frame at most this far into one is inside it.
constexpr uint64_t kFunctionSpan = 0x80;

void ExpectFrames(const DumpTriage& triage, const DumpTriage::ThreadStack& stack,
                  const std::vector<ExpectedFrame>& expected) {
  ASSERT_GE(stack.frames.size(), expected.size()) << "note: " << stack.note;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i) + " (" + expected[i].function + ")");
    const StackFrame& frame = stack.frames[i];
    ASSERT_GE(frame.module_index, 0) << triage.FrameLocation(frame);
    EXPECT_EQ(triage.module_names()[frame.module_index], expected[i].module);
    EXPECT_GE(frame.module_offset, expected[i].function_offset) << triage.FrameLocation(frame);
    EXPECT_LT(frame.module_offset, expected[i].function_offset + kFunctionSpan)
        << triage.FrameLocation(frame);
    // The caller frames must come from unwind data (or the leaf rule), never a scan.
    EXPECT_NE(frame.method, FrameMethod::kScan);
  }
}

TEST(TriageCrashTest, StacksOfCrashesInEveryKindOfPlace) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  wchar_t keep[MAX_PATH] = {};
  const bool keeping = GetEnvironmentVariableW(L"FAULTBAY_TRIAGE_KEEP_DIR", keep, MAX_PATH) > 0;
  const std::wstring database = (keeping ? std::wstring(keep) : temp.path()) + L"\\db";
  test::PersistentHandler handler(database);
  ASSERT_TRUE(handler.serving());
  const std::string exe = ExecutableName();
  const std::vector<uint64_t> module_offsets = test::ModuleFunctionOffsets();
  ASSERT_EQ(module_offsets.size(), 3u);

  struct Case {
    CrashPlace place;
    std::vector<ExpectedFrame> frames;
    FrameMethod second_method;
  };
  const Case cases[] = {
      {CrashPlace::kDeep,
       {{exe, ExecutableOffset(reinterpret_cast<void*>(&TriageDeepLevel3)), "TriageDeepLevel3"},
        {exe, ExecutableOffset(reinterpret_cast<void*>(&TriageDeepLevel2)), "TriageDeepLevel2"},
        {exe, ExecutableOffset(reinterpret_cast<void*>(&TriageDeepLevel1)), "TriageDeepLevel1"}},
       FrameMethod::kUnwindFile},
      {CrashPlace::kModule,
       {{"triage_test_module.dll", module_offsets[0], "TriageModuleInner"},
        {"triage_test_module.dll", module_offsets[1], "TriageModuleMiddle"},
        {"triage_test_module.dll", module_offsets[2], "TriageModuleCrash"}},
       FrameMethod::kUnwindFile},
      {CrashPlace::kLeaf,
       {{exe, ExecutableOffset(reinterpret_cast<void*>(&TriageLeafCrash)), "TriageLeafCrash"},
        {exe, ExecutableOffset(reinterpret_cast<void*>(&TriageLeafCaller)), "TriageLeafCaller"}},
       FrameMethod::kLeaf},
      // Deeper than the walker goes: 256 frames of the recursion, then a note.
      {CrashPlace::kRecursion,
       std::vector<ExpectedFrame>(
           X64StackWalker::kMaxFrames,
           {exe, ExecutableOffset(reinterpret_cast<void*>(&TriageRecurse)), "TriageRecurse"}),
       FrameMethod::kUnwindFile},
  };
  std::string places;
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(test::CrashPlaceName(c.place)));
    std::optional<ReportRecord> report = CrashAt(handler, database, c.place);
    ASSERT_TRUE(report);
    places += WideToUTF8(test::CrashPlaceName(c.place)) + "=" + report->uuid.ToString() + "\n";
    FileReader dump;
    ASSERT_TRUE(dump.Open(report->file_path));
    DumpTriage triage(&OpenFile);
    ASSERT_TRUE(triage.Initialize(&dump)) << triage.error();
    std::vector<DumpTriage::ThreadStack> stacks = triage.Stacks(false);
    ASSERT_EQ(stacks.size(), 1u);
    std::ostringstream shown;
    triage.PrintStacks(stacks, shown);
    SCOPED_TRACE(triage.signature() + "\n" + shown.str());
    EXPECT_TRUE(stacks[0].crashed);
    ExpectFrames(triage, stacks[0], c.frames);
    ASSERT_GE(stacks[0].frames.size(), 2u);
    EXPECT_EQ(stacks[0].frames[0].method, FrameMethod::kContext);
    EXPECT_EQ(stacks[0].frames[1].method, c.second_method);
    // The signature names the faulting frame's module and offset.
    const StackFrame& top = stacks[0].frames[0];
    EXPECT_NE(triage.signature().find(absl::StrFormat("0x%08x %s ", test::CrashPlaceCode(c.place),
                                                      triage.module_names()[top.module_index])),
              std::string::npos);
    EXPECT_NE(triage.signature().find(absl::StrFormat(" +0x%x", top.module_offset)),
              std::string::npos);
    if (c.place == CrashPlace::kRecursion) {
      EXPECT_EQ(stacks[0].frames.size(), X64StackWalker::kMaxFrames);
      EXPECT_EQ(stacks[0].note, "stopped after 256 frames");
    } else {
      EXPECT_EQ(stacks[0].note, "") << "the walk ended early";
    }
    if (c.place == CrashPlace::kModule) {
      EXPECT_NE(triage.signature().find(" 3.1.4.15 "), std::string::npos);
    }
    // Every thread unwinds, each from its own registers.
    std::vector<DumpTriage::ThreadStack> all = triage.Stacks(true);
    EXPECT_EQ(all.size(), triage.dump().Threads().size());
    for (const DumpTriage::ThreadStack& stack : all) EXPECT_FALSE(stack.frames.empty());
  }
  if (keeping) {
    ASSERT_TRUE(kestrel_test::WriteFileBytes(std::wstring(keep) + L"\\places.txt", places));
  }
}

// A real stack overflow. Wine 8 raises it, but its own dispatch of the exception then
// overflows the guard page again (about 2 KiB left) and the thread ends without any
// filter running, so no report is written; Windows dispatches it in the room below
// the guard page and the crash filter reports it.
TEST(TriageCrashTest, StackOverflowIsReportedExceptUnderWine) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = temp.path() + L"\\db";
  test::PersistentHandler handler(database);
  ASSERT_TRUE(handler.serving());
  if (test::RunningUnderWine()) {
    auto child = kestrel_test::SpawnChild("TriageCrashingClient",
                                          {handler.pipe_name(), L"overflow"});
    ASSERT_TRUE(child);
    // 46: the overflowing thread ended and the client's main thread went on.
    EXPECT_EQ(child->WaitForExit(120000), std::optional<uint32_t>(46u));
    std::unique_ptr<CrashReportDatabaseWin> db = CrashReportDatabaseWin::Open(database, true);
    ASSERT_TRUE(db);
    std::vector<CrashReportDatabase::RecordWithState> all;
    ASSERT_EQ(db->ListAllReports(&all), DatabaseStatus::kOk);
    EXPECT_EQ(all.size(), 0u);
    return;
  }
  std::optional<ReportRecord> report = CrashAt(handler, database, CrashPlace::kOverflow);
  ASSERT_TRUE(report);
  FileReader dump;
  ASSERT_TRUE(dump.Open(report->file_path));
  DumpTriage triage(&OpenFile);
  ASSERT_TRUE(triage.Initialize(&dump));
  std::vector<DumpTriage::ThreadStack> stacks = triage.Stacks(false);
  ASSERT_EQ(stacks.size(), 1u);
  ExpectFrames(triage, stacks[0],
               std::vector<ExpectedFrame>(
                   64, {ExecutableName(), ExecutableOffset(reinterpret_cast<void*>(&TriageRecurse)),
                        "TriageRecurse"}));
}

TEST(TriageCrashTest, SignaturesGroupCrashesOfOnePlace) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = temp.path() + L"\\db";
  test::PersistentHandler handler(database);
  ASSERT_TRUE(handler.serving());
  std::vector<std::string> signatures;
  std::vector<std::string> uuids;
  for (CrashPlace place : {CrashPlace::kDeep, CrashPlace::kOther, CrashPlace::kDeep,
                           CrashPlace::kDeep}) {
    std::optional<ReportRecord> report = CrashAt(handler, database, place);
    ASSERT_TRUE(report);
    FileReader dump;
    ASSERT_TRUE(dump.Open(report->file_path));
    DumpTriage triage(&OpenFile);
    ASSERT_TRUE(triage.Initialize(&dump));
    signatures.push_back(triage.signature());
    uuids.push_back(report->uuid.ToString());
  }
  EXPECT_EQ(signatures[0], signatures[2]);
  EXPECT_EQ(signatures[0], signatures[3]);
  EXPECT_NE(signatures[0], signatures[1]);

  int code = -1;
  const std::string grouped = RunTool(database, {L"signatures"}, &code);
  EXPECT_EQ(code, 0) << grouped;
  SCOPED_TRACE(grouped);
  EXPECT_NE(grouped.find("Signatures (4 reports, 2 signatures)"), std::string::npos);
  // Most frequent first: the deep crash's line with 3, then the other's with 1.
  const size_t deep_line = grouped.find("      3  ");
  const size_t other_line = grouped.find("      1  ");
  ASSERT_NE(deep_line, std::string::npos);
  ASSERT_NE(other_line, std::string::npos);
  EXPECT_LT(deep_line, other_line);
  EXPECT_EQ(grouped.substr(deep_line, grouped.find('\n', deep_line) - deep_line).find(signatures[0]) ==
                std::string::npos,
            false);
  const std::string other = grouped.substr(other_line, grouped.find('\n', other_line) - other_line);
  EXPECT_NE(other.find(signatures[1]), std::string::npos);
  EXPECT_NE(other.find(uuids[1]), std::string::npos);

  const std::string listed = RunTool(database, {L"list"}, &code);
  EXPECT_EQ(code, 0);
  for (size_t i = 0; i < uuids.size(); ++i) {
    const size_t row = listed.find(uuids[i]);
    ASSERT_NE(row, std::string::npos) << listed;
    EXPECT_NE(listed.substr(row, listed.find('\n', row) - row).find(signatures[i]),
              std::string::npos)
        << listed;
  }

  const std::string shown = RunTool(database, {L"show", L"--all-threads", std::wstring(uuids[0].begin(), uuids[0].end())}, &code);
  EXPECT_EQ(code, 0) << shown;
  EXPECT_NE(shown.find("Signature            " + signatures[0]), std::string::npos) << shown;
  EXPECT_NE(shown.find(" crashed\n  #0   "), std::string::npos) << shown;
}

}  // namespace
}  // namespace faultbay
