// The job presets' limits as a table.
#include "sandbox/win/src/security/job_limits.h"

#include <gtest/gtest.h>

namespace sandbox {
namespace {

// Runs JobLimitsFor over a table of levels, UI exceptions and memory limits and compares every
// field of the result, with levels on both sides of the valid range.
TEST(JobLimitsTest, EveryPresetWithExceptionsAndMemory) {
  struct Case {
    int level;
    uint32_t ui_exceptions;
    uint64_t memory;
    bool has_limits;
    uint32_t flags;
    uint32_t active;
    uint32_t ui;
  };
  // Flags are sums of single bits: 0x2408 is 0x2000 + 0x400 + 0x8, and a memory limit adds 0x100
  // to make 0x2508.
  const Case kCases[] = {
      {0, 0, 0, true, 0x2408, 1, 0xFF},
      {1, 0, 0, true, 0x2008, 1, 0xD8},
      {1, 0x40, 0, true, 0x2008, 1, 0x98},  // the exception leaves display settings free
      {2, 0, 0, true, 0x2000, 0, 0xC8},
      {2, 0, 1 << 20, true, 0x2100, 0, 0xC8},
      {3, 0, 0, true, 0x2000, 0, 0},
      {0, 0xFF, 4096, true, 0x2508, 1, 0},
      {4, 0, 1 << 20, false, 0, 0, 0},
      {-1, 0, 0, false, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " exceptions " << c.ui_exceptions
                                    << " memory " << c.memory);
    const JobLimits limits = JobLimitsFor(c.level, c.ui_exceptions, c.memory);
    EXPECT_EQ(limits.has_limits, c.has_limits);
    EXPECT_EQ(limits.limit_flags, c.flags);
    EXPECT_EQ(limits.active_process_limit, c.active);
    EXPECT_EQ(limits.ui_restrictions, c.ui);
    // Level 4 is given a memory limit and must still report 0.
    EXPECT_EQ(limits.process_memory_limit, c.has_limits ? c.memory : 0);
  }
}

}  // namespace
}  // namespace sandbox
