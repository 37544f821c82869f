// The system info stream.
#include "faultbay/minidump/minidump_system_info_writer.h"

#include <string.h>

#include <string>

#include "faultbay/minidump/minidump_file_writer.h"
#include "faultbay/minidump/test/minidump_file_view.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"

namespace faultbay {
namespace {

using test::MinidumpFileView;
using test::TestSystemSnapshot;

// Writes a minidump whose one added stream is the system info built from the given snapshot, then
// parses the bytes back. The snapshot is read before AddStream takes ownership of the writer,
// after which the local pointer is empty. One test checks the fields of a single Windows machine,
// and the other runs a table of processors and systems through the same path to check how they map
// to minidump codes.
MinidumpFileView WriteSystemInfo(const TestSystemSnapshot& system) {
  auto writer = std::make_unique<MinidumpSystemInfoWriter>();
  writer->InitializeFromSnapshot(&system);
  MinidumpFileWriter file_writer;
  EXPECT_TRUE(file_writer.AddStream(std::move(writer)));
  StringFile file;
  EXPECT_TRUE(file_writer.WriteEverything(&file));
  return MinidumpFileView(file.string());
}

TEST(MinidumpSystemInfoWriterTest, X86_64Windows) {
  TestSystemSnapshot system;
  // The high half becomes the processor level, 6, and the low half the revision, 0x0f0a.
  system.cpu_revision = 0x00060f0a;
  system.cpu_count = 12;
  system.os_server = false;
  MinidumpFileView view = WriteSystemInfo(system);
  auto location = view.StreamLocation(kMinidumpStreamTypeSystemInfo);
  ASSERT_TRUE(location);
  // The build text is a separate string record reached through CSDVersionRva, so it adds nothing
  // to the stream's size.
  EXPECT_EQ(location->DataSize, sizeof(MinidumpSystemInfo));
  const MinidumpSystemInfo* info = view.At<MinidumpSystemInfo>(location->Rva);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ProcessorArchitecture, 9);
  EXPECT_EQ(info->ProcessorLevel, 6);
  EXPECT_EQ(info->ProcessorRevision, 0x0f0a);
  EXPECT_EQ(info->NumberOfProcessors, 12);
  EXPECT_EQ(info->ProductType, 1);
  // The version, build text and processor identity are not set in this test, so these expectations
  // depend on the defaults of TestSystemSnapshot and must change with them.
  EXPECT_EQ(info->MajorVersion, 10u);
  EXPECT_EQ(info->MinorVersion, 0u);
  EXPECT_EQ(info->BuildNumber, 19045u);
  EXPECT_EQ(info->PlatformId, 2u);
  EXPECT_EQ(info->SuiteMask, 0);
  EXPECT_EQ(view.UTF16At(info->CSDVersionRva), u"2364");
  // The vendor name fills all 12 bytes and leaves no room for a NUL, so it is compared by length
  // and not as a C string.
  EXPECT_EQ(memcmp(info->Cpu.X86CpuInfo.VendorId, "GenuineIntel", 12), 0);
  EXPECT_EQ(info->Cpu.X86CpuInfo.VersionInformation, 0x000306a9u);
  EXPECT_EQ(info->Cpu.X86CpuInfo.FeatureInformation, 0xbfebfbffu);
  // Not an AMD-style vendor: the extended features stay 0.
  EXPECT_EQ(info->Cpu.X86CpuInfo.AMDExtendedCpuFeatures, 0u);
}

TEST(MinidumpSystemInfoWriterTest, Tables) {
  struct Case {
    const char* name;
    CPUArchitecture architecture;
    SystemSnapshot::OperatingSystem os;
    bool server;
    // Must hold at least 12 bytes in the x86 and x86-64 rows, where that many are compared; the
    // other rows leave it empty.
    const char* vendor;
    uint16_t expected_architecture;
    uint32_t expected_platform;
    uint8_t expected_product_type;
    // Compared only in the x86 and x86-64 rows. The snapshot's own feature value is not
    // overridden, so the vendor decides whether it is written: both vendors here get it, while
    // GenuineIntel in the test above gets 0.
    uint32_t expected_amd_features;
  } const kCases[] = {
      {"x86 on AMD", kCPUArchitectureX86, SystemSnapshot::kOperatingSystemWindows, false,
       "AuthenticAMD", 0, 2, 1, 0x28100800},
      {"x86-64 on Hygon server", kCPUArchitectureX86_64,
       SystemSnapshot::kOperatingSystemWindows, true, "HygonGenuine", 9, 2, 3, 0x28100800},
      {"ARM Linux", kCPUArchitectureARM, SystemSnapshot::kOperatingSystemLinux, false, "", 5,
       0x8201, 1, 0},
      {"ARM64 macOS", kCPUArchitectureARM64, SystemSnapshot::kOperatingSystemMacOSX, false,
       "", 12, 0x8101, 1, 0},
      {"RISC-V Android", kCPUArchitectureRISCV64, SystemSnapshot::kOperatingSystemAndroid,
       false, "", 0x8006, 0x8203, 1, 0},
      {"ARM64 Fuchsia", kCPUArchitectureARM64, SystemSnapshot::kOperatingSystemFuchsia, false,
       "", 12, 0x8206, 1, 0},
      {"ARM64 iOS", kCPUArchitectureARM64, SystemSnapshot::kOperatingSystemIOS, false, "", 12,
       0x8102, 1, 0},
  };
  for (const Case& test_case : kCases) {
    // Adds the row's name to each failure, since all rows share the same check lines.
    SCOPED_TRACE(test_case.name);
    // A new snapshot for each row keeps one row's settings from leaking into the next.
    TestSystemSnapshot system;
    system.architecture = test_case.architecture;
    system.os = test_case.os;
    system.os_server = test_case.server;
    system.cpu_vendor = test_case.vendor;
    MinidumpFileView view = WriteSystemInfo(system);
    const MinidumpSystemInfo* info =
        view.Stream<MinidumpSystemInfo>(kMinidumpStreamTypeSystemInfo);
    // A failure here ends the whole test, so the remaining rows do not run.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ProcessorArchitecture, test_case.expected_architecture);
    EXPECT_EQ(info->PlatformId, test_case.expected_platform);
    EXPECT_EQ(info->ProductType, test_case.expected_product_type);
    // X86CpuInfo and OtherCpuInfo are views of the same union bytes, so the architecture decides
    // which one may be checked. The branch also keeps memcmp from reading 12 bytes out of an empty
    // vendor string.
    if (test_case.architecture == kCPUArchitectureX86 ||
        test_case.architecture == kCPUArchitectureX86_64) {
      EXPECT_EQ(memcmp(info->Cpu.X86CpuInfo.VendorId, test_case.vendor, 12), 0);
      EXPECT_EQ(info->Cpu.X86CpuInfo.AMDExtendedCpuFeatures, test_case.expected_amd_features);
    } else {
      // Both feature words are expected to be zero for every architecture outside the x86 family.
      EXPECT_EQ(uint64_t{info->Cpu.OtherCpuInfo.ProcessorFeatures[0]}, 0u);
      EXPECT_EQ(uint64_t{info->Cpu.OtherCpuInfo.ProcessorFeatures[1]}, 0u);
    }
  }
}

}  // namespace
}  // namespace faultbay
