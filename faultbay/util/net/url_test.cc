/*
 * Runs UrlEncode over a table of inputs and expected outputs, covering empty text, unchanged
 * characters, reserved ones, a two-byte UTF-8 character and a NUL byte.
 */
#include "faultbay/util/net/url.h"

#include "gtest/gtest.h"

namespace faultbay {
namespace {

TEST(UrlEncodeTest, Cases) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"Kestrel-1.2_3.4~x", "Kestrel-1.2_3.4~x"},
      {"a b", "a%20b"},
      {"a+b&c=d?e#f/g%", "a%2Bb%26c%3Dd%3Fe%23f%2Fg%25"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UrlEncode(c.in), c.out);
  }
}

}  // namespace
}  // namespace faultbay
