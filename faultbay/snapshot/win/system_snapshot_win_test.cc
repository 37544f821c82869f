// SystemSnapshotWin: the derived values, and the snapshot of this machine.
#include "faultbay/snapshot/win/system_snapshot_win.h"

#include <gtest/gtest.h>

#include "base/win/scoped_handle_win.h"
#include "faultbay/snapshot/win/process_reader_win.h"

namespace faultbay {
namespace {

// Checks the two free helper functions on fixed inputs, then a SystemSnapshotWin filled from the
// machine running the test. The fixed cases cover the signature and flag combinations that one
// machine cannot show. The live test has no constants to expect for most values, so it compares
// them with direct Windows calls, with each other or with lower bounds.
TEST(SystemSnapshotWinTest, RevisionFromSignature) {
  struct Case {
    uint32_t signature;
    uint32_t revision;
  } cases[] = {
      {0x000306C3, 0x00063C03},  // family 6: extended model counts
      {0x00A20F12, 0x00192102},  // family 15: extended family and model count
      {0x00000F41, 0x000F0401},  // family 15 without extensions
      {0x00010561, 0x00050601},  // family 5: extended model ignored
  };
  for (const Case& c : cases) {
    // Names the failing signature, since all cases share one expectation line.
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(CPURevisionFromSignature(c.signature), c.revision);
  }
}

TEST(SystemSnapshotWinTest, VersionFlags) {
  // With no flags there is no trailing comma to remove.
  EXPECT_EQ(VersionFlagsText(0), "");
  EXPECT_EQ(VersionFlagsText(VS_FF_DEBUG), "Debug");
  // The flags are combined in a different order from the expected text, which shows that the order
  // comes from the function's checks.
  EXPECT_EQ(VersionFlagsText(VS_FF_SPECIALBUILD | VS_FF_DEBUG | VS_FF_PRERELEASE |
                             VS_FF_PATCHED | VS_FF_PRIVATEBUILD),
            "Debug,Patched,Prerelease,Private,Special");
}

TEST(SystemSnapshotWinTest, ThisMachine) {
  HANDLE self = nullptr;
  // GetCurrentProcess returns a pseudo handle; duplicating it gives a real one that ScopedHandle
  // can own and close.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                              &self, 0, FALSE, DUPLICATE_SAME_ACCESS));
  // Declared before the reader, so the handle is closed only after the reader is destroyed.
  base::win::ScopedHandle owned(self);
  ProcessReader reader;
  ASSERT_TRUE(reader.Initialize(owned.get(), ProcessSuspensionState::kRunning));
  SystemSnapshotWin system;
  system.Initialize(&reader);
  // Holds only when the test itself is built as 64-bit, because the reader looks at this very
  // process.
  EXPECT_EQ(system.GetCPUArchitecture(), kCPUArchitectureX86_64);
  EXPECT_EQ(system.CPUVendor().size(), 12u);
  EXPECT_NE(system.CPUX86Signature(), 0u);
  EXPECT_EQ(system.CPURevision(), CPURevisionFromSignature(system.CPUX86Signature()));
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  // Repeats the clamp to 255 so that the test also passes on larger machines.
  EXPECT_EQ(system.CPUCount(), std::min<DWORD>(info.dwNumberOfProcessors, 255));
  // The x87 and SSE2 feature bits of every x86-64 processor.
  EXPECT_TRUE(system.CPUX86Features() & (1u << 0));
  EXPECT_TRUE(system.CPUX86Features() & (1u << 26));
  int major, minor, bugfix;
  std::string build;
  system.OSVersion(&major, &minor, &bugfix, &build);
  EXPECT_GE(major, 6);
  EXPECT_FALSE(build.empty());
  const std::string full = system.OSVersionFull();
  const std::string prefix =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(bugfix) + "." + build;
  // Searches instead of comparing whole strings, because the system name comes before the numbers
  // and build flags may follow them.
  EXPECT_NE(full.find(prefix), std::string::npos) << full;
  SystemSnapshot::DaylightSavingTimeStatus dst;
  int standard_offset, daylight_offset;
  std::string standard_name, daylight_name;
  system.TimeZone(&dst, &standard_offset, &daylight_offset, &standard_name, &daylight_name);
  TIME_ZONE_INFORMATION tz;
  GetTimeZoneInformation(&tz);
  EXPECT_EQ(standard_offset, (tz.Bias + tz.StandardBias) * -60);
  EXPECT_EQ(system.MachineDescription(), "");
}

}  // namespace
}  // namespace faultbay
