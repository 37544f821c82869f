// Mitigation bits without Windows: the version value, the creation-policy conversion at
// every version boundary, and the order and values of the post-start steps.
#include "sandbox/win/src/mitigations/process_mitigations.h"

#include <gtest/gtest.h>

namespace sandbox {
namespace {

TEST(WindowsVersionValueTest, EveryBoundary) {
  struct Case {
    uint32_t major, minor, build;
    int value;
  };
  const Case kCases[] = {
      {5, 0, 0, 0},       {5, 1, 2600, 1},    {5, 2, 3790, 2},    {6, 0, 6000, 3},
      {6, 1, 7601, 4},    {6, 2, 9200, 5},    {6, 3, 9600, 6},    {6, 4, 9841, 6},
      {10, 0, 10240, 7},  {10, 0, 10585, 7},  {10, 0, 10586, 8},  {10, 0, 14392, 8},
      {10, 0, 14393, 9},  {10, 0, 15062, 9},  {10, 0, 15063, 10}, {10, 0, 16298, 10},
      {10, 0, 16299, 11}, {10, 0, 17133, 11}, {10, 0, 17134, 12}, {10, 0, 17762, 12},
      {10, 0, 17763, 13}, {10, 0, 18361, 13}, {10, 0, 18362, 14}, {10, 0, 18363, 15},
      {10, 0, 19040, 15}, {10, 0, 19041, 16}, {10, 0, 19042, 17}, {10, 0, 19043, 18},
      {10, 0, 19044, 19}, {10, 0, 19045, 20}, {10, 0, 20347, 20}, {10, 0, 20348, 21},
      {10, 0, 21999, 21}, {10, 0, 22000, 22}, {10, 0, 22620, 22}, {10, 0, 22621, 23},
      {10, 0, 22630, 23}, {10, 0, 22631, 24}, {10, 0, 26099, 24}, {10, 0, 26100, 25},
      {10, 0, 30000, 25}, {11, 0, 0, 22},     {7, 0, 0, 22},      {12, 3, 1, 22},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.build);
    EXPECT_EQ(WindowsVersionValueFor(c.major, c.minor, c.build), c.value);
  }
}

// One bit's creation-policy value and the versions it applies on.
struct CreationRow {
  MitigationSet bit;
  int word;
  uint64_t value;
  bool (*applies)(int version);
};

bool Always(int) { return true; }
bool Not8(int v) { return v != 8; }
bool Above7(int v) { return v > 7; }
bool Above7Not8(int v) { return v > 7 && v != 8; }
bool Above10(int v) { return v > 10; }
bool Above15(int v) { return v > 15; }
bool Above19(int v) { return v > 19; }
bool Above24(int v) { return v > 24; }

const CreationRow kCreationRows[] = {
    {0x1, 1, 0, Always},
    {0x2, 1, 0, Always},
    {0x4, 1, 0, Always},
    {0x8, 1, 0x100, Always},
    {0x10, 1, 0, Always},  // only together with 0x8
    {0x20, 1, 0x1000, Always},
    {0x40, 1, 0x10000, Always},
    {0x80, 1, 0x100000, Always},
    {0x100, 1, uint64_t{1} << 24, Always},
    {0x200, 1, 0, Always},
    {0x400, 1, 0, Always},
    {0x800, 1, uint64_t{1} << 28, Always},
    {0x1000, 1, uint64_t{1} << 32, Always},
    {0x2000, 1, uint64_t{1} << 36, Always},
    {0x4000, 1, uint64_t{3} << 36, Not8},
    {0x8000, 1, 0, Always},
    {0x10000, 1, uint64_t{1} << 48, Always},
    {0x20000, 1, uint64_t{1} << 44, Above7},
    {0x40000, 1, uint64_t{1} << 52, Above7},
    {0x80000, 1, uint64_t{1} << 56, Above7},
    {0x100000, 1, uint64_t{1} << 60, Above7Not8},
    {0x200000, 2, uint64_t{1} << 16, Above10},
    {0x400000, 2, uint64_t{2} << 28, Above15},
    {0x800000, 1, 0, Always},  // the component filter, not a policy bit
    {0x1000000, 2, uint64_t{2} << 48, Above15},
    {0x2000000, 2, uint64_t{3} << 28, Above15},
    {0x4000000, 2, uint64_t{1} << 56, Above19},
    {0x8000000, 2, uint64_t{1} << 52, Above24},
    {0x10000000, 2, uint64_t{1} << 12, Above10},
};

TEST(CreationMitigationsTest, EveryBitAtEveryVersion) {
  const uint64_t all = ~uint64_t{0};
  for (const CreationRow& row : kCreationRows) {
    for (int version = 0; version <= 25; ++version) {
      SCOPED_TRACE(testing::Message() << "bit 0x" << std::hex << row.bit << std::dec
                                      << " version " << version);
      const CreationMitigations c = ComputeCreationMitigations(row.bit, version, all, all);
      const uint64_t expected = row.applies(version) ? row.value : 0;
      EXPECT_EQ(c.word1, row.word == 1 ? expected : 0);
      // The second word only exists above version value 9.
      EXPECT_EQ(c.word2, row.word == 2 ? expected : 0);
      EXPECT_EQ(c.size, c.word2 ? 16u : 8u);
      EXPECT_EQ(c.component_filter, row.bit == 0x800000 ? 1u : 0u);
    }
  }
}

TEST(CreationMitigationsTest, CombinationsMasksAndSize) {
  const uint64_t all = ~uint64_t{0};
  struct Case {
    const char* name;
    MitigationSet flags;
    int version;
    uint64_t supported1, supported2;
    uint64_t word1, word2;
    size_t size;
  };
  const Case kCases[] = {
      {"relocation with required relocations", 0x18, 14, all, all, 0x300, 0, 8},
      {"required relocations alone", 0x10, 14, all, all, 0, 0, 8},
      {"both shadow-stack modes", 0x2400000, 16, all, all, 0, uint64_t{3} << 28, 16},
      {"platform clears word 2", 0x200000 | 0x8, 14, all, 0, 0x100, 0, 8},
      {"platform clears part of word 1", 0x8 | 0x20, 14, 0x100, all, 0x100, 0, 8},
      {"word 2 dropped at version 9 and below", 0x200000, 9, all, all, 0, 0, 8},
      {"both words", 0x2000 | 0x10000000, 11, all, all, uint64_t{1} << 36, uint64_t{1} << 12, 16},
      {"nothing", 0, 25, all, all, 0, 0, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CreationMitigations m =
        ComputeCreationMitigations(c.flags, c.version, c.supported1, c.supported2);
    EXPECT_EQ(m.word1, c.word1);
    EXPECT_EQ(m.word2, c.word2);
    EXPECT_EQ(m.size, c.size);
  }
}

using A = MitigationAction;

TEST(PostStartMitigationsTest, OrderValuesAndGates) {
  const std::vector<MitigationStep> all_v14 = {
      {A::kSetDefaultDllDirectories, 0, 0xC00, 0x200},
      {A::kHeapTerminateOnCorruption, 0, 0, 0x20},
      {A::kHardenTokenLabel, 0, 0, 0x400},
      {A::kSetPolicy, kPolicyAslr, 0xB, 0x58},  // the mask has no 0x80
      {A::kSetPolicy, kPolicyStrictHandleCheck, 3, 0x100},
      {A::kSetPolicy, kPolicySystemCallDisable, 1, 0x800},
      {A::kSetPolicy, kPolicyExtensionPointDisable, 1, 0x1000},
      {A::kSetPolicy, kPolicyDynamicCode, 1, 0x2000},
      {A::kSetPolicy, kPolicyFontDisable, 1, 0x10000},
      {A::kSetPolicy, kPolicySignature, 1, 0x20000},
      {A::kSetPolicy, kPolicyImageLoad, 7, 0x1C0000},
      {A::kSetPolicy, kPolicyDynamicCode, 3, 0x4000},
  };
  std::vector<MitigationStep> all_v8(all_v14.begin(), all_v14.end() - 1);
  all_v8.back().value = 3;  // no prefer-system32 on version 8
  const std::vector<MitigationStep> all_v7(all_v14.begin(), all_v14.begin() + 9);
  struct Case {
    const char* name;
    MitigationSet applied, additional;
    int version;
    std::vector<MitigationStep> steps;
  };
  const Case kCases[] = {
      {"every post-start bit", 0, kPostStartMitigationsMask, 14, all_v14},
      {"version 8", 0, kPostStartMitigationsMask, 8, all_v8},
      {"version 7 stops after the font policy", 0, kPostStartMitigationsMask, 7, all_v7},
      {"nothing new", 0x403, 0x400, 14, {}},
      {"nothing at all", 0, 0, 14, {}},
      // The ASLR value takes the randomisation bits from what was applied before.
      {"ASLR with earlier bottom-up", 0x40, 0x8, 14, {{A::kSetPolicy, kPolicyAslr, 3, 0x48}}},
      {"ASLR force only", 0, 0x8, 14, {{A::kSetPolicy, kPolicyAslr, 2, 0x8}}},
      {"ASLR high entropy and required relocations", 0, 0x98, 14,
       {{A::kSetPolicy, kPolicyAslr, 0xE, 0x98}}},
      // Randomisation bits alone are carried by the ASLR step only.
      {"bottom-up without force", 0, 0x40, 14, {}},
      {"image load from earlier bits", 0x40000, 0x100000, 14,
       {{A::kSetPolicy, kPolicyImageLoad, 5, 0x140000}}},
      {"image load on version 8", 0, 0x100000, 8, {{A::kSetPolicy, kPolicyImageLoad, 0, 0x100000}}},
      {"dynamic code opt-out skipped on 8", 0, 0x4000, 8, {}},
      {"0x400 of the launch set", 0x3, 0x403, 14, {{A::kHardenTokenLabel, 0, 0, 0x400}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlanPostStartMitigations(c.applied, c.additional, c.version), c.steps);
  }
}

}  // namespace
}  // namespace sandbox
