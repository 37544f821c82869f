// abseil's fatal raw-log messages become this program's fatal log records.
#include "quasar/app/fatal_log_bridge.h"

#include <gtest/gtest.h>

#include "absl/base/internal/raw_logging.h"
#include "base/logging.h"
#include "test/child_process.h"

namespace quasar {
namespace {

// Each test logs a fatal abseil message in a child process, since that ends the process, and
// judges the child by its exit code. One child swaps in a handler that saves the record to a file
// for the parent to read; the other keeps the normal crash. The path sits in this global because
// the handler receives only the record text.
std::wstring g_record_file;

void WriteRecordAndExit(const std::string& line) {
  (void)kestrel_test::WriteFileBytes(g_record_file, line);
  // Exiting here keeps the normal crash from following, so 42 tells the parent that the handler
  // ran.
  ExitProcess(42);
}

KESTREL_CHILD_MAIN(AbseilFatal) {
  g_record_file = args[0];
  InstallFatalLogBridge();
  InstallFatalLogBridge();  // a second call changes nothing
  logging::SetFatalRecordHandlerForTesting(&WriteRecordAndExit);
  ABSL_RAW_LOG(FATAL, "broken invariant %d", 7);
  return 1;
}

KESTREL_CHILD_MAIN(AbseilFatalCrashes) {
  InstallFatalLogBridge();
  ABSL_RAW_LOG(FATAL, "broken invariant");
  return 1;
}

TEST(FatalLogBridgeTest, AbseilFatalBecomesOurFatalRecord) {
  kestrel_test::ScopedTempDir dir;
  const std::wstring file = dir.path() + L"\\record.txt";
  std::optional<kestrel_test::ChildProcess> child =
      kestrel_test::SpawnChild("AbseilFatal", {file});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(30000), 42u);
  std::optional<std::string> line = kestrel_test::ReadFileBytes(file);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(":FATAL:"), std::string::npos) << *line;
  EXPECT_NE(line->find("fatal_log_bridge_test.cc:"), std::string::npos) << *line;
  // Matching from the bracket shows that abseil's own prefix was dropped.
  EXPECT_NE(line->find("] NOTREACHED hit. broken invariant 7\n"), std::string::npos) << *line;
}

TEST(FatalLogBridgeTest, AbseilFatalEndsTheProcessByImmediateCrash) {
  std::optional<kestrel_test::ChildProcess> child = kestrel_test::SpawnChild("AbseilFatalCrashes", {});
  ASSERT_TRUE(child);
  // abseil's own abort() would exit with 3; our record ends with a breakpoint.
  EXPECT_EQ(child->WaitForExit(30000), 0x80000003u);
}

}  // namespace
}  // namespace quasar
