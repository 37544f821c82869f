// The IPC tags a policy serves and their names.
#include "sandbox/win/src/policy/served_ipc_tags.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "sandbox/win/src/policy_engine/compiled_rules.h"

namespace sandbox {
namespace {

// Checks ServedIpcTags against compiled-rules buffers whose header entries are filled in by hand,
// without building real rules. That is enough because the function looks only at whether an entry
// is zero. Each case states the tags given an entry and the exact ascending result.
TEST(ServedIpcTagsTest, AlwaysServedTagsAndTagsWithRules) {
  struct Case {
    const char* name;
    std::vector<uint32_t> tags_with_rules;
    std::vector<int> expected;
  };
  const Case kCases[] = {
      {"no rules", {}, {1, 2, 8, 9, 13}},
      {"file rules", {3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 13}},
      {"gdi and section", {10, 11, 12, 14}, {1, 2, 8, 9, 10, 11, 12, 13, 14}},
      // Tag 0 is never served; an entry for an always-served tag changes nothing.
      {"unused and always-served entries", {0, 1, 8}, {1, 2, 8, 9, 13}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CompiledRulesBuffer rules;
    CompiledRulesHeader header = {};
    // Reading the header first keeps the data size that the buffer's constructor wrote, since the
    // whole header is copied back below.
    memcpy(&header, rules.data(), sizeof(header));
    // The value just has to be non-zero: tag 0 gets 128 and tag 3 gets 272. Tag 0 therefore does
    // have an entry in the last case, and is left out only because the served loop starts at 1.
    for (uint32_t tag : c.tags_with_rules) header.entries[tag] = 128 + 48 * tag;
    memcpy(rules.data(), &header, sizeof(header));
    EXPECT_EQ(ServedIpcTags(rules.data()), c.expected);
    // A null pointer must give the same answer as a buffer without rules.
    if (c.tags_with_rules.empty()) {
      EXPECT_EQ(ServedIpcTags(nullptr), c.expected);
    }
  }
}

TEST(ServedIpcTagsTest, Names) {
  const char* const kNames[] = {"Unused",
                                "Ping1",
                                "Ping2",
                                "NtCreateFile",
                                "NtOpenFile",
                                "NtQueryAttributesFile",
                                "NtQueryFullAttributesFile",
                                "NtSetInfoRename",
                                "NtOpenThread",
                                "NtOpenProcessTokenEx",
                                "GdiDllInitialize",
                                "GetStockObject",
                                "RegisterClassW",
                                "CreateThread",
                                "NtCreateSection"};
  for (int tag = 0; tag < static_cast<int>(kIpcTagCount); ++tag) {
    SCOPED_TRACE(tag);
    // This has to stop the test on null, because the next line builds a std::string from the
    // pointer.
    ASSERT_NE(IpcTagName(tag), nullptr);
    EXPECT_EQ(std::string(IpcTagName(tag)), kNames[tag]);
  }
  EXPECT_EQ(IpcTagName(-1), nullptr);
  // 15 equals kIpcTagCount, the first value past the last tag, 14.
  EXPECT_EQ(IpcTagName(15), nullptr);
}

}  // namespace
}  // namespace sandbox
