// The misc info stream: its fields, its version choice and the XState description.
#include "faultbay/minidump/minidump_misc_info_writer.h"

#include <string.h>

#include <optional>
#include <string>

#include "faultbay/minidump_format/minidump_context.h"
#include "faultbay/minidump/minidump_file_writer.h"
#include "faultbay/minidump/test/minidump_file_view.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"

namespace faultbay {
namespace {

using test::MinidumpFileView;
using test::TestProcessSnapshot;

// The record at `location`, zero-extended to the largest version; nullopt when the
// file does not hold all of it.
[[nodiscard]] std::optional<MinidumpMiscInfo5> ReadMiscInfo(
    const MinidumpFileView& view, const MinidumpLocationDescriptor& location) {
  const char* bytes = view.At<char>(location.Rva, location.DataSize);
  // A record above the largest version is refused too, since the copy below would run past the end
  // of `info`.
  if (!bytes || location.DataSize > sizeof(MinidumpMiscInfo5)) return std::nullopt;
  MinidumpMiscInfo5 info = {};
  memcpy(&info, bytes, location.DataSize);
  return info;
}

// Takes a filled writer, makes it the only stream added to a file in memory and returns a view of
// the result. The checks are EXPECT_TRUE because gtest's fatal assertions work only in functions
// returning void.
MinidumpFileView WriteMiscInfo(std::unique_ptr<MinidumpMiscInfoWriter> writer) {
  MinidumpFileWriter file_writer;
  EXPECT_TRUE(file_writer.AddStream(std::move(writer)));
  StringFile file;
  EXPECT_TRUE(file_writer.WriteEverything(&file));
  return MinidumpFileView(file.string());
}

// Each case adds field groups to a process id and expects the smallest version that holds them:
// 0x18, 0x2C, 0xE8, 0x340 and 0x554 are 24, 44, 232, 832 and 1364 bytes. The "build string" case
// has neither power info nor time zone, so the size follows the newest field and not the number of
// fields.
TEST(MinidumpMiscInfoWriterTest, VersionFollowsTheFieldsInUse) {
  struct Case {
    const char* name;
    bool power;
    bool time_zone;
    bool build_string;
    bool xstate;
    uint32_t expected_size;
  } const kCases[] = {
      {"process id only", false, false, false, false, 0x18},
      {"power info", true, false, false, false, 0x2C},
      {"time zone", false, true, false, false, 0xE8},
      {"build string", false, false, true, false, 0x340},
      {"xstate", false, false, false, true, 0x554},
      {"all", true, true, true, true, 0x554},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    auto writer = std::make_unique<MinidumpMiscInfoWriter>();
    writer->SetProcessID(77);
    if (test_case.power) writer->SetProcessorPowerInfo(1, 2, 3, 4, 5);
    if (test_case.time_zone) writer->SetTimeZone(1, 60, "std", 0, "dst", -60);
    if (test_case.build_string) writer->SetBuildString("build", "debug");
    // A zeroed structure is enough, as the version depends on the setter having been called and
    // not on the contents.
    if (test_case.xstate) writer->SetXStateData(MinidumpXStateConfigFeatureMscInfo{});
    MinidumpFileView view = WriteMiscInfo(std::move(writer));
    auto location = view.StreamLocation(kMinidumpStreamTypeMiscInfo);
    ASSERT_TRUE(location);
    // The size in the stream directory and the SizeOfInfo inside the record are set by different
    // steps, so both are compared.
    EXPECT_EQ(location->DataSize, test_case.expected_size);
    std::optional<MinidumpMiscInfo5> info = ReadMiscInfo(view, *location);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->SizeOfInfo, test_case.expected_size);
    EXPECT_EQ(info->ProcessId, 77u);
  }
}

// Runs the whole path, from snapshot through BuildFromSnapshot() and the written file to the
// fields read back.
TEST(MinidumpMiscInfoWriterTest, FromSnapshot) {
  TestProcessSnapshot process;
  process.AddThread(1);
  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(&process);
  StringFile file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  MinidumpFileView view(file.string());
  // The thread has no extended CPU state, so the header announces none.
  EXPECT_EQ(view.Header()->Flags, 0u);

  auto location = view.StreamLocation(kMinidumpStreamTypeMiscInfo);
  ASSERT_TRUE(location);
  // The build string asks for this version, and without XState data nothing asks for a larger one.
  ASSERT_EQ(location->DataSize, kMinidumpMiscInfo4Size);
  std::optional<MinidumpMiscInfo5> info = ReadMiscInfo(view, *location);
  ASSERT_TRUE(info);
  // Process id, times, power info, time zone and build string, in that order. As plain numbers
  // they would also expose a wrong value in the format constants.
  EXPECT_EQ(info->Flags1, 0x1u | 0x2u | 0x4u | 0x40u | 0x100u);
  EXPECT_EQ(info->ProcessId, 4321u);
  // 1699999000.6 rounds up, 12.499999 down, 3.5 up.
  EXPECT_EQ(info->ProcessCreateTime, 1699999001u);
  EXPECT_EQ(info->ProcessUserTime, 12u);
  EXPECT_EQ(info->ProcessKernelTime, 4u);
  EXPECT_EQ(info->ProcessorMaxMhz, 3600u);
  EXPECT_EQ(info->ProcessorCurrentMhz, 2400u);
  EXPECT_EQ(info->TimeZoneId, 1u);
  // One hour east of UTC, one more in summer.
  EXPECT_EQ(info->TimeZone.Bias, -60);
  EXPECT_EQ(info->TimeZone.StandardBias, 0);
  EXPECT_EQ(info->TimeZone.DaylightBias, -60);
  // Building the string from a pointer stops at the first NUL, so these comparisons also depend on
  // the field being terminated.
  EXPECT_EQ(std::u16string(info->TimeZone.StandardName), u"Central Europe Standard Time");
  EXPECT_EQ(std::u16string(info->TimeZone.DaylightName), u"Central Europe Summer Time");
  EXPECT_EQ(info->TimeZone.StandardDate.wMonth, 0);
  // No "; " follows the version, because the machine description is empty here.
  EXPECT_EQ(std::u16string(info->BuildString), u"Windows NT 10.0.19045.2364");
  EXPECT_EQ(std::u16string(info->DbgBldStr), u"faultbay.amd64,0.8.0,win");
}

// Reads MiscInfo() straight after filling, without a file: the setters store the fields at once,
// and only SizeOfInfo waits for Freeze(). The second snapshot has no OS version and must yield the
// machine description without a leading separator.
TEST(MinidumpMiscInfoWriterTest, BuildStringJoinsMachineDescription) {
  TestProcessSnapshot process;
  process.system()->machine_description = "Test Machine";
  auto writer = std::make_unique<MinidumpMiscInfoWriter>();
  writer->InitializeFromSnapshot(&process);
  EXPECT_EQ(std::u16string(writer->MiscInfo().BuildString),
            u"Windows NT 10.0.19045.2364; Test Machine");

  TestProcessSnapshot bare;
  bare.system()->os_version_full.clear();
  bare.system()->machine_description = "Only Machine";
  auto bare_writer = std::make_unique<MinidumpMiscInfoWriter>();
  bare_writer->InitializeFromSnapshot(&bare);
  EXPECT_EQ(std::u16string(bare_writer->MiscInfo().BuildString), u"Only Machine");
}

// The maximum of 2^64 - 1 Hz is 18446744073709 MHz, far above 32 bits, and must be held at
// 0xFFFFFFFF. The current rate is converted separately and keeps its 2400.
TEST(MinidumpMiscInfoWriterTest, ProcessorMhzBeyond32BitsSaturates) {
  TestProcessSnapshot process;
  process.system()->cpu_max_hz = 0xFFFFFFFFFFFFFFFFull;
  auto writer = std::make_unique<MinidumpMiscInfoWriter>();
  writer->InitializeFromSnapshot(&process);
  EXPECT_EQ(writer->MiscInfo().ProcessorMaxMhz, 0xFFFFFFFFu);
  EXPECT_EQ(writer->MiscInfo().ProcessorCurrentMhz, 2400u);
}

// Feature mask 0x807 is 0x7 plus bit 11 (0x800), the shadow stack state, which makes the context
// 144 bytes larger: 1376 instead of 1232. A mask of 0 must leave the XState data out altogether.
TEST(MinidumpMiscInfoWriterTest, XStateOfTheFirstThread) {
  struct Case {
    const char* name;
    uint64_t features;
    bool expected_xstate;
    uint32_t expected_context_size;
  } const kCases[] = {
      {"no extended state", 0, false, 0},
      {"AVX only", 0x7, true, 1232},
      {"shadow stack", 0x807, true, 1376},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    TestProcessSnapshot process;
    // Only the first thread is given the mask, as that is the thread whose context is consulted.
    process.AddThread(1)->cpu_context()->x86_64()->xstate.enabled_features =
        test_case.features;
    process.AddThread(2);
    MinidumpFileWriter writer;
    writer.BuildFromSnapshot(&process);
    StringFile file;
    ASSERT_TRUE(writer.WriteEverything(&file));
    MinidumpFileView view(file.string());
    // The header flag 0x200000 has to appear exactly when the record carries XState data.
    EXPECT_EQ(view.Header()->Flags, test_case.expected_xstate ? 0x200000u : 0u);
    auto location = view.StreamLocation(kMinidumpStreamTypeMiscInfo);
    ASSERT_TRUE(location);
    if (!test_case.expected_xstate) {
      EXPECT_EQ(location->DataSize, kMinidumpMiscInfo4Size);
      continue;
    }
    ASSERT_EQ(location->DataSize, kMinidumpMiscInfo5Size);
    std::optional<MinidumpMiscInfo5> info = ReadMiscInfo(view, *location);
    ASSERT_TRUE(info);
    // Two 32-bit fields, the 64-bit mask and 64 entries of 8 bytes: 4 + 4 + 8 + 512 = 528.
    EXPECT_EQ(info->XStateData.SizeOfInfo, 528u);
    EXPECT_EQ(info->XStateData.ContextSize, test_case.expected_context_size);
    EXPECT_EQ(info->XStateData.EnabledFeatures, test_case.features | (1ull << 63));
    for (int feature = 0; feature < 64; ++feature) {
      SCOPED_TRACE(feature);
      // Entry 11 alone may be filled, and only when its bit is set; the AVX case expects all 64
      // entries to be empty although its mask is not.
      const bool cet = feature == 11 && (test_case.features & 0x800);
      EXPECT_EQ(info->XStateData.Features[feature].Offset, cet ? 576u : 0u);
      EXPECT_EQ(info->XStateData.Features[feature].Size, cet ? 16u : 0u);
    }
    // The first thread's context really has the size announced.
    const auto* threads = view.At<MinidumpThread>(view.StreamLocation(3)->Rva + 4, 2);
    // The thread array starts 4 bytes into stream 3, after the 32-bit thread count.
    ASSERT_TRUE(threads);
    EXPECT_EQ(threads[0].ThreadContext.DataSize, test_case.expected_context_size);
  }
}

// The field holds 32 units, so 31 characters fit exactly and 40 are cut to 31. In the last case
// the byte 0xFF becomes U+FFFD; its literal is split in two so that the "b" is not read as another
// hex digit.
TEST(MinidumpMiscInfoWriterTest, FixedFieldsAreCutAndZeroFilled) {
  struct Case {
    const char* name;
    std::string source;
    std::u16string expected;
  } const kCases[] = {
      {"short", "abc", u"abc"},
      {"exactly fits", std::string(31, 'x'), std::u16string(31, u'x')},
      {"cut", std::string(40, 'y'), std::u16string(31, u'y')},
      {"non-ASCII", "\xC3\xA9t\xC3\xA9", u"\u00e9t\u00e9"},
      {"invalid UTF-8", "a\xFF" "b", u"a\ufffdb"},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    char16_t field[32];
    // Filled with a visible character first, so that any unit the function fails to overwrite is
    // noticed.
    for (char16_t& unit : field) unit = u'#';
    CopyStringToFixedUTF16Field(field, 32, test_case.source);
    EXPECT_EQ(std::u16string(field), test_case.expected);
    // Starts at the terminator and checks the rest of the field, which the string comparison above
    // cannot see because it stops at the first NUL.
    for (size_t i = test_case.expected.size(); i < 32; ++i) {
      EXPECT_EQ(field[i], 0) << i;
    }
  }
}

}  // namespace
}  // namespace faultbay
