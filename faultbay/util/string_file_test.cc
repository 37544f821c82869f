/*
 * Checks that an in-memory file seeks, fills gaps and reports its end as a disk file does, and
 * that exact reads fail on short data.
 */
#include "faultbay/util/string_file.h"

#include <gtest/gtest.h>

namespace faultbay {
namespace {

TEST(StringFileTest, SeekAndHoleSemanticsOfAFile) {
  StringFile file;
  ASSERT_TRUE(file.Write("abc", 3));
  EXPECT_EQ(file.Seek(0, FileSeekOrigin::kCurrent), 3);
  EXPECT_EQ(file.Seek(5, FileSeekOrigin::kEnd), 8);
  ASSERT_TRUE(file.Write("Z", 1));
  // The explicit length 9 is needed because a plain literal would end at the first NUL.
  EXPECT_EQ(file.string(), std::string("abc\0\0\0\0\0Z", 9));
  ASSERT_TRUE(file.SeekSet(1));
  char buffer[4];
  EXPECT_EQ(file.Read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "bc");
  EXPECT_EQ(file.Seek(-100, FileSeekOrigin::kCurrent), -1);
  EXPECT_EQ(file.Seek(0, FileSeekOrigin::kCurrent), 3) << "a failed seek keeps the position";
  ASSERT_TRUE(file.SeekSet(9));
  EXPECT_EQ(file.Read(buffer, 4), 0);
}

TEST(StringFileTest, ReadExactlyRefusesShortData) {
  StringFile file(std::string("12345"));
  char buffer[8];
  EXPECT_TRUE(file.ReadExactly(buffer, 5));
  ASSERT_TRUE(file.SeekSet(2));
  // From position 2 only three of the four requested bytes remain.
  EXPECT_FALSE(file.ReadExactly(buffer, 4));
}

}  // namespace
}  // namespace faultbay
