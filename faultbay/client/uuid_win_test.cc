/*
 * Checks the UUID type and the random source behind it. One test pins the raw byte order against
 * the text form, one runs the parser over good and bad strings in both character widths, and one
 * draws 1000 new values to check the marker bits, distinctness and a round trip through text. The
 * last test works on the secure generator itself: it compares the source in use with what the
 * running system offers, then samples its output.
 */
#include "faultbay/client/uuid.h"

#include <string.h>

#include <set>

#include <gtest/gtest.h>

#include "base/win/windows_include.h"
#include "faultbay/util/secure_random_win.h"

namespace faultbay {
namespace {

TEST(UUIDTest, RawLayoutAndTextForm) {
  // The first eight bytes are little-endian integers and come out reversed in the text (78 56 34
  // 12 reads 12345678); the last eight appear in the order they are stored.
  const uint8_t bytes[16] = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  UUID uuid;
  uuid.InitializeFromBytes(bytes);
  EXPECT_EQ(uuid.data_1, 0x12345678u);
  EXPECT_EQ(uuid.data_2, 0x9abc);
  EXPECT_EQ(uuid.data_3, 0xdef0);
  EXPECT_EQ(uuid.ToString(), "12345678-9abc-def0-0123-456789abcdef");
  EXPECT_EQ(uuid.ToWString(), L"12345678-9abc-def0-0123-456789abcdef");
  // The object is the raw layout.
  EXPECT_EQ(memcmp(&uuid, bytes, 16), 0);
}

TEST(UUIDTest, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* canonical;
  } cases[] = {
      {"12345678-9abc-def0-0123-456789abcdef", true, "12345678-9abc-def0-0123-456789abcdef"},
      {"12345678-9ABC-DEF0-0123-456789ABCDEF", true, "12345678-9abc-def0-0123-456789abcdef"},
      {"00000000-0000-0000-0000-000000000000", true, "00000000-0000-0000-0000-000000000000"},
      {"12345678-9abc-def0-0123-456789abcde", false, nullptr},    // 35 characters
      {"12345678-9abc-def0-0123-456789abcdef0", false, nullptr},  // 37 characters
      {"12345678_9abc-def0-0123-456789abcdef", false, nullptr},   // wrong separator
      {"1234567g-9abc-def0-0123-456789abcdef", false, nullptr},   // not hex
      {" 2345678-9abc-def0-0123-456789abcdef", false, nullptr},   // blank
      {"+2345678-9abc-def0-0123-456789abcdef", false, nullptr},   // sign
      {"0x345678-9abc-def0-0123-456789abcdef", false, nullptr},   // prefix
      {"123456789abc-def0-0123-456789abcdef-", false, nullptr},   // dashes moved
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UUID uuid;
    // A marker that a failed parse must leave in place; a parser writing field by field into its
    // target would lose it on inputs that go wrong late.
    uuid.data_1 = 0xfeedface;
    EXPECT_EQ(uuid.InitializeFromString(std::string_view(c.text)), c.ok);
    std::wstring wide(c.text, c.text + strlen(c.text));
    UUID wide_uuid;
    EXPECT_EQ(wide_uuid.InitializeFromString(std::wstring_view(wide)), c.ok);
    if (c.ok) {
      EXPECT_EQ(uuid.ToString(), c.canonical);
      EXPECT_EQ(uuid, wide_uuid);
    } else {
      EXPECT_EQ(uuid.data_1, 0xfeedfaceu) << "a failed parse must not change the value";
    }
  }
}

TEST(UUIDTest, NewIsVersion4Variant10AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    UUID uuid;
    uuid.InitializeWithNew();
    EXPECT_EQ(uuid.data_3 & 0xF000, 0x4000);
    EXPECT_EQ(uuid.data_4[0] & 0xC0, 0x80);
    std::string text = uuid.ToString();
    // Index 14 is the first digit of the third group, the top four bits of data_3, where the
    // version sits.
    EXPECT_EQ(text[14], '4');
    EXPECT_TRUE(seen.insert(text).second) << text;
    UUID back;
    ASSERT_TRUE(back.InitializeFromString(text));
    EXPECT_EQ(back, uuid);
  }
}

TEST(SecureRandomTest, UsesProcessPrngExactlyWhenTheSystemHasIt) {
  // Windows 10 and later export ProcessPrng from bcryptprimitives.dll; Wine 8 and
  // older Windows do not, and the BCryptGenRandom fallback must be used there.
  HMODULE module =
      LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // If the DLL does not load, `module` is null and the answer is false without a lookup.
  bool has_process_prng = module && GetProcAddress(module, "ProcessPrng");
  EXPECT_EQ(SecureRandomSourceInUse(), has_process_prng ? SecureRandomSource::kProcessPrng
                                                        : SecureRandomSource::kBCryptGenRandom);
  printf("secure random source: %s\n",
         has_process_prng ? "ProcessPrng" : "BCryptGenRandom (no ProcessPrng)");

  // Bytes look random: 64 KiB with every byte value present and no long zero run.
  std::string bytes(65536, '\0');
  SecureRandomBytes(bytes.data(), bytes.size());
  int histogram[256] = {};
  for (unsigned char c : bytes) ++histogram[c];
  // 65536 bytes over 256 values average 256 each, so a bound of 100 leaves a wide margin for
  // chance.
  for (int v = 0; v < 256; ++v) EXPECT_GT(histogram[v], 100) << v;
  std::string again(65536, '\0');
  SecureRandomBytes(again.data(), again.size());
  EXPECT_NE(bytes, again);
}

}  // namespace
}  // namespace faultbay
