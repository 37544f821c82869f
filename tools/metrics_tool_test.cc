// Tests of the metrics file printer on files written by another process.
#include "tools/metrics_tool.h"

#include <gtest/gtest.h>

#include <string>

#include "base/metrics/global_histogram_store.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "test/child_process.h"

namespace {

// args: metrics directory.
KESTREL_CHILD_MAIN(ToolFileWriter) {
  // The code 70 makes the parent's check for exit code 0 fail when the store cannot be opened,
  // before any text is compared.
  if (!base::GlobalHistogramStore::OpenActiveFileInDir(args.at(0), 0x100000, 0, "ToolTest"))
    return 70;
  base::HistogramBase* exit_codes = base::SparseHistogram::FactoryGet("Test.Tool.ExitCodes", 3);
  // Two of the three samples share a negative value: the sum is 2 * -1073741819 + 0 = -2147483638.
  // The label is 11 characters wide with its minus sign, which shows that "0" is right-aligned
  // against it.
  exit_codes->Add(-1073741819);
  exit_codes->Add(-1073741819);
  exit_codes->Add(0);
  base::HistogramBase* phases =
      base::LinearHistogram::FactoryGetEnumeration("Test.Tool.Phase", 2, 1);
  // Four zeros and a one give a mean of 1 / 5 = 0.2 and shares of 80% and 20%.
  for (int i = 0; i < 4; ++i) phases->Add(0);
  phases->Add(1);
  // 5000 is above the declared maximum of 1000, so it lands in the open last bucket, "1000+",
  // while the sum keeps the real value.
  base::Histogram::FactoryGet("Test.Tool.Size", 1, 1000, 10, 1)->Add(5000);
  return 0;
}

TEST(MetricsToolTest, PrintsHistogramsOfAFile) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  auto writer = kestrel_test::SpawnChild("ToolFileWriter", {dir.path()});
  ASSERT_TRUE(writer);
  // The writer has to be gone before the file is read, so that the counts compared below are
  // final.
  ASSERT_EQ(writer->WaitForExit(60000), 0u);
  const std::wstring path = base::GlobalHistogramStore::ActiveFilePath(dir.path(), "ToolTest");
  std::string text;
  metrics_tool::FormatOptions options;
  options.bar_width = 10;
  ASSERT_TRUE(metrics_tool::FormatMetricsFile(path, options, &text));
  struct Case {
    const char* expected_line;
  } cases[] = {
      {"Segment \"ToolTest\", id 0, version 3: 1048576 bytes"},
      {"3 histograms"},
      {"Histogram: Test.Tool.ExitCodes  SPARSE_HISTOGRAM  flags 0x43\n"
       "  3 samples, sum -2147483638, mean -715827879.3\n"
       "  -1073741819  ##########  2 (66.7%)\n"
       "            0  #####       1 (33.3%)\n"},
      {"Histogram: Test.Tool.Phase  LINEAR_HISTOGRAM  flags 0x41  range 1..2, 3 buckets\n"
       "  5 samples, sum 1, mean 0.2\n"
       "  0  ##########  4 (80.0%)\n"
       "  1  ###         1 (20.0%)\n"},
      {"Histogram: Test.Tool.Size  HISTOGRAM  flags 0x41  range 1..1000, 10 buckets\n"
       "  1 samples, sum 5000, mean 5000.0\n"
       "  1000+  ##########  1 (100.0%)\n"},
  };
  // Each text is looked for on its own, so the order of the histograms in the file does not
  // matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_line);
    EXPECT_NE(text.find(c.expected_line), std::string::npos) << text;
  }
  // A filter keeps matching names only.
  std::string filtered;
  options.name_filter = "Phase";
  // Goes to a fresh string because the formatter appends: in text, ExitCodes from the first run
  // would still be found.
  ASSERT_TRUE(metrics_tool::FormatMetricsFile(path, options, &filtered));
  EXPECT_NE(filtered.find("1 histograms"), std::string::npos);
  EXPECT_EQ(filtered.find("ExitCodes"), std::string::npos);

  // The program itself, as a person runs it.
  auto ok = kestrel_test::SpawnCommandLine(
      L"\"" + kestrel_test::SelfDir() + L"metrics_dump.exe\" \"" + path + L"\"");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->WaitForExit(30000), 0u);
}

TEST(MetricsToolTest, RefusesFilesWithoutASegment) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  // One case for each way to be refused: 4096 bytes can be mapped but carry no cookie, while 10
  // bytes are too few to be opened at all.
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  } cases[] = {
      {"garbage", std::string(4096, 'x'), "holds no metrics segment"},
      {"too short", std::string(10, '\0'), "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring path = dir.path() + L"\\" + std::wstring(c.name, c.name + strlen(c.name)) + L".pma";
    ASSERT_TRUE(kestrel_test::WriteFileBytes(path, c.content));
    std::string text;
    EXPECT_FALSE(metrics_tool::FormatMetricsFile(path, {}, &text));
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    auto program = kestrel_test::SpawnCommandLine(
        L"\"" + kestrel_test::SelfDir() + L"metrics_dump.exe\" \"" + path + L"\"");
    ASSERT_TRUE(program);
    // 1 and not 2: the arguments were good and only the file was refused.
    EXPECT_EQ(program->WaitForExit(30000), 1u);
  }
}

}  // namespace
