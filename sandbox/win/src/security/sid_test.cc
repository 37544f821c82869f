// SID bytes: the known-SID table, the random-SID layout and validation of foreign bytes.
#include "sandbox/win/src/security/sid.h"

#include <gtest/gtest.h>

namespace sandbox {
namespace {

TEST(SidTest, KnownSidTable) {
  const char* const kExpected[kKnownSidCount] = {
      "S-1-0-0",      "S-1-1-0",      "S-1-3-0",       "S-1-5-2",       "S-1-5-3",
      "S-1-5-4",      "S-1-5-6",      "S-1-5-7",       "S-1-5-10",      "S-1-5-11",
      "S-1-5-12",     "S-1-5-18",     "S-1-5-19",      "S-1-5-20",      "S-1-5-32-544",
      "S-1-5-32-545", "S-1-5-32-546", "S-1-16-0",      "S-1-16-4096",   "S-1-16-8192",
      "S-1-16-12288", "S-1-16-16384", "S-1-5-33",      "S-1-3-4",       "S-1-15-2-1",
      "S-1-15-2-2",
  };
  for (int i = 0; i < kKnownSidCount; ++i) {
    SCOPED_TRACE(i);
    std::optional<Sid> sid = Sid::FromKnown(i);
    ASSERT_TRUE(sid);
    EXPECT_EQ(sid->ToString(), kExpected[i]);
  }
  EXPECT_FALSE(Sid::FromKnown(-1));
  EXPECT_FALSE(Sid::FromKnown(kKnownSidCount));
}

TEST(SidTest, LayoutOfLabelAndRandomSids) {
  EXPECT_EQ(Sid::FromIntegrityRid(0x1800).ToString(), "S-1-16-6144");
  const uint8_t random[16] = {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x80};
  const Sid sid = Sid::FromRandomBytes(random);
  EXPECT_EQ(sid.ToString(), "S-1-0-1-4294967295-305419896-2147483648");
  // Revision 1, four sub-authorities, the null authority, then the bytes as they came.
  const std::vector<uint8_t> header = {1, 4, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(sid.bytes().begin(), sid.bytes().begin() + 8), header);
  EXPECT_EQ(std::vector<uint8_t>(sid.bytes().begin() + 8, sid.bytes().end()),
            std::vector<uint8_t>(random, random + 16));
}

TEST(SidTest, FromBytesAcceptsExactlyOneWellFormedSid) {
  const Sid users = *Sid::FromKnown(kKnownSidUsers);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  std::vector<uint8_t> bad_revision = users.bytes();
  bad_revision[0] = 2;
  std::vector<uint8_t> too_many = users.bytes();
  too_many[1] = 16;
  std::vector<uint8_t> trailing = users.bytes();
  trailing.push_back(0);
  const Case kCases[] = {
      {"users", users.bytes(), true},
      {"short", std::vector<uint8_t>(users.bytes().begin(), users.bytes().end() - 1), false},
      {"trailing byte", trailing, false},
      {"revision 2", bad_revision, false},
      {"16 sub-authorities", too_many, false},
      {"empty", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<Sid> sid = Sid::FromBytes(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(sid.has_value(), c.ok);
    if (sid) {
      EXPECT_EQ(*sid, users);
    }
  }
  EXPECT_FALSE(Sid::FromParts(5, std::vector<uint32_t>(16, 1)));
  EXPECT_EQ(Sid::FromParts(uint64_t{1} << 40, {1})->ToString(), "S-1-0x010000000000-1");
}

}  // namespace
}  // namespace sandbox
