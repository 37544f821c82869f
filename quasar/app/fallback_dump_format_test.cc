// The fallback dump's changes to the system writer's file, checked on bytes: the dump
// type by channel, the tidied directory, and the exact bytes of the appended dictionary.
#include "quasar/app/fallback_dump_format.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/util/string_file.h"
#include "quasar/app/test/fallback_dump_bytes.h"

namespace quasar {
namespace {

using faultbay::MinidumpDirectory;
using faultbay::MinidumpFaultbayInfo;
using faultbay::MinidumpHeader;
using faultbay::StringFile;

// Builds small minidumps in memory, runs the channel rule and the two patching passes, and
// compares the results byte by byte. SystemDump lays out the input with Put, and some tests then
// damage single fields by their offset. One StringFile serves as both reader and writer, so the
// passes work in place as they do on a real file. The refusal tests also compare the bytes
// afterwards, which would expose a write made before the failure.
constexpr uint32_t kInfoType = faultbay::kMinidumpStreamTypeFaultbayInfo;

// Copies the raw bytes of `value` to `offset`, first growing the string with zero bytes if it is
// too short. T must be trivially copyable, and its size decides how many bytes change, which is
// why callers spell out uint32_t{0}.
template <typename T>
void Put(std::string* bytes, size_t offset, const T& value) {
  if (bytes->size() < offset + sizeof(T)) bytes->resize(offset + sizeof(T));
  memcpy(bytes->data() + offset, &value, sizeof(T));
}

// A dump as a system writer might leave it: header, directory at 32 with `types`
// (the info stream, where listed, gets a 64-byte version-1 record), a tail of bytes.
std::string SystemDump(const std::vector<uint32_t>& types, uint32_t info_size = 64,
                       uint32_t info_version = 1) {
  std::string bytes;
  MinidumpHeader header = {};
  header.Signature = 0x504D444D;
  // The upper 16 bits are set so that tidying has something to clear.
  header.Version = 0x1234A793;
  header.NumberOfStreams = static_cast<uint32_t>(types.size());
  header.StreamDirectoryRva = 32;
  header.Flags = 0x1920;
  Put(&bytes, 0, header);
  // Stream data starts right behind the directory: at 32 + 36 = 68 for three streams.
  uint32_t data = 32 + 12 * static_cast<uint32_t>(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    MinidumpDirectory entry = {};
    entry.StreamType = types[i];
    // `info_size` changes only what the directory claims; the record below is written in full, so
    // the layout stays the same for a claimed size of 63.
    entry.Location.DataSize = types[i] == kInfoType ? info_size : (types[i] == 0 ? 0 : 8);
    entry.Location.Rva = types[i] == 0 ? 0 : data;
    Put(&bytes, 32 + 12 * i, entry);
    if (types[i] == kInfoType) {
      MinidumpFaultbayInfo info = {};
      info.version = info_version;
      // A non-zero byte lets the dictionary test see that the rewrite keeps the rest of the
      // record.
      info.report_id[0] = 0xAB;
      Put(&bytes, data, info);
      data += sizeof(info);
    } else if (types[i] != 0) {
      // The pattern follows the stream's index (0x11 bytes for the first, 0x22 for the second), so
      // data that moved would show in a comparison.
      Put(&bytes, data, static_cast<uint64_t>(0x1111111111111111ull * (i + 1)));
      data += 8;
    }
  }
  // With these bytes the file ends after the last stream's data, so appended offsets must be based
  // on the file's end.
  bytes += "tail";
  return bytes;
}

// The match is on the prefix alone: "developer" counts as "dev", while "my-canary" has the word
// too late and "Canary" differs in case.
TEST(FallbackDumpFormatTest, DumpTypeByChannel) {
  struct Case {
    const char* channel;
    uint32_t type;
  } cases[] = {
      {"canary", 0x1960}, {"canary-x", 0x1960}, {"dev", 0x1960},    {"developer", 0x1960},
      {"beta", 0x1920},   {"", 0x1920},         {"my-canary", 0x1920}, {"Canary", 0x1920},
      {"de", 0x1920},     {"stable", 0x1920},   {"extended", 0x1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(FallbackDumpType(c.channel), c.type);
  }
}

TEST(FallbackDumpFormatTest, TidyingDropsUnusedStreamsAndClearsTheVersion) {
  struct Case {
    const char* name;
    std::vector<uint32_t> types;
    std::vector<uint32_t> kept;
  } cases[] = {
      {"unused between and at the end", {3, 0, 4, kInfoType, 0, 0}, {3, 4, kInfoType}},
      {"unused first", {0, 7, 6}, {7, 6}},
      {"none unused", {7, 3, 4}, {7, 3, 4}},
      {"all unused", {0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = SystemDump(c.types);
    StringFile file(before);
    ASSERT_TRUE(TidyMinidumpDirectory(&file, &file));
    const std::string& after = file.string();
    // Dropped entries leave their space behind; the file is not shortened.
    ASSERT_EQ(after.size(), before.size());
    MinidumpHeader header;
    memcpy(&header, after.data(), sizeof(header));
    EXPECT_EQ(header.Version, 0x0000A793u);
    EXPECT_EQ(header.NumberOfStreams, c.kept.size());
    EXPECT_EQ(header.StreamDirectoryRva, 32u);
    EXPECT_EQ(header.Flags, 0x1920u);
    for (size_t i = 0; i < c.kept.size(); ++i) {
      MinidumpDirectory entry;
      memcpy(&entry, after.data() + 32 + 12 * i, sizeof(entry));
      EXPECT_EQ(entry.StreamType, c.kept[i]) << i;
    }
    // Everything after the shortened directory is as it was.
    const size_t end = 32 + 12 * c.kept.size();
    // In the first case three of six entries stay, so this compares from 32 + 36 = 68 and takes in
    // three stale entries before the stream data at 104.
    EXPECT_EQ(after.substr(end), before.substr(end));
  }
}

TEST(FallbackDumpFormatTest, TidyingRefusesWhatIsNoDump) {
  std::string not_mdmp = SystemDump({3, 4});
  not_mdmp[0] = 'X';
  std::string no_streams = SystemDump({3});
  Put(&no_streams, 8, uint32_t{0});
  std::string directory_outside = SystemDump({3});
  Put(&directory_outside, 8, uint32_t{1000});
  std::string rva_outside = SystemDump({3});
  Put(&rva_outside, 12, uint32_t{0xFFFFFFF0});
  // A directory over the header: writing the header back would overwrite it.
  std::string directory_in_header = SystemDump({0, 3, 0, 4});
  Put(&directory_in_header, 12, uint32_t{20});
  std::string directory_at_zero = SystemDump({3, 0});
  Put(&directory_at_zero, 12, uint32_t{0});
  const std::string cases[] = {"",         "MDMP",        not_mdmp,           no_streams,
                               directory_outside, rva_outside, directory_in_header,
                               directory_at_zero};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    StringFile file(bytes);
    EXPECT_FALSE(TidyMinidumpDirectory(&file, &file));
    EXPECT_EQ(file.string(), bytes);
  }
}

TEST(FallbackDumpFormatTest, DictionaryBytesFollowTheSystemWritersFile) {
  const std::string before = SystemDump({3, kInfoType, 4});
  StringFile file(before);
  // The order written here has no effect, since the map sorts its keys; `order` below lists the
  // sequence expected in the file.
  const FallbackAnnotations annotations = {
      {"prod", "Kestrel"},  {"ver", "156.0.0.22-devel"}, {"channel", ""},
      {"plat", "Win64"},    {"ptype", "faultbay-handler"}, {"ProcessPrivateUsage", "0"},
  };
  ASSERT_TRUE(AppendFallbackDictionary(&file, &file, annotations));
  const std::string& after = file.string();

  // The strings start exactly at the old end of the file, key then value, each a
  // uint32 length and its bytes, with no NUL and no padding; the empty channel is left
  // out. The "plat" pair takes 4 + 4 + 4 + 5 = 17 bytes.
  const uint32_t end = static_cast<uint32_t>(before.size());
  std::string expected_strings;
  auto text = [&](const std::string& s) {
    const uint32_t length = static_cast<uint32_t>(s.size());
    // Takes the length as it lies in memory, which equals the file's form on a little-endian host.
    expected_strings.append(reinterpret_cast<const char*>(&length), 4);
    expected_strings += s;
  };
  const char* order[][2] = {{"ProcessPrivateUsage", "0"},
                            {"plat", "Win64"},
                            {"prod", "Kestrel"},
                            {"ptype", "faultbay-handler"},
                            {"ver", "156.0.0.22-devel"}};
  std::vector<uint32_t> key_rvas;
  for (const auto& pair : order) {
    // Recorded before the text is added, so it marks the key's length word and not its first
    // character.
    key_rvas.push_back(end + static_cast<uint32_t>(expected_strings.size()));
    text(pair[0]);
    text(pair[1]);
  }
  const uint32_t info_rva = 32 + 36 + 8;  // after the directory and stream 3's data
  EXPECT_EQ(after.substr(0, info_rva), before.substr(0, info_rva));
  EXPECT_EQ(after.substr(end, expected_strings.size()), expected_strings);
  EXPECT_EQ(key_rvas[2] - key_rvas[1], 17u);
  // The literal contains NUL bytes, so the length must be given; without it the string would end
  // after the first byte.
  EXPECT_EQ(after.substr(key_rvas[1], 17), std::string("\x04\0\0\0plat\x05\0\0\0Win64", 17));

  const uint32_t dictionary_rva = end + static_cast<uint32_t>(expected_strings.size());
  // Five entries make a dictionary of 4 + 40 = 44 bytes, and nothing may follow it.
  ASSERT_EQ(after.size(), dictionary_rva + 4 + 8 * 5u);
  std::optional<quasar::test::FallbackDumpBytes> dump = quasar::test::ParseFallbackDumpBytes(after);
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->dictionary_rva, dictionary_rva);
  EXPECT_EQ(dump->dictionary_size, 4 + 8 * 5u);
  EXPECT_EQ(dump->info_version, 1u);
  EXPECT_EQ(static_cast<uint8_t>(dump->report_id[0]), 0xABu);
  ASSERT_EQ(dump->entries.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(dump->entries[i].key, order[i][0]);
    EXPECT_EQ(dump->entries[i].value, order[i][1]);
    EXPECT_EQ(dump->entries[i].key_rva, key_rvas[i]);
  }
  // The rest of the record is untouched.
  MinidumpFaultbayInfo info_before, info_after;
  memcpy(&info_before, before.data() + info_rva, sizeof(info_before));
  memcpy(&info_after, after.data() + info_rva, sizeof(info_after));
  // Copying over the one field that may differ lets memcmp check all the others at once.
  info_before.simple_dictionary = info_after.simple_dictionary;
  EXPECT_EQ(memcmp(&info_before, &info_after, sizeof(info_after)), 0);
}

// When every value is empty, the record must still point at a valid dictionary: a count of zero,
// four bytes long, at the old end of the file.
TEST(FallbackDumpFormatTest, EmptyDictionaryStillPointsAtACount) {
  const std::string before = SystemDump({kInfoType});
  StringFile file(before);
  ASSERT_TRUE(AppendFallbackDictionary(&file, &file, {{"channel", ""}}));
  std::optional<quasar::test::FallbackDumpBytes> dump =
      quasar::test::ParseFallbackDumpBytes(file.string());
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->dictionary_rva, before.size());
  EXPECT_EQ(dump->dictionary_size, 4u);
  EXPECT_TRUE(dump->entries.empty());
  EXPECT_EQ(file.string().size(), before.size() + 4);
}

TEST(FallbackDumpFormatTest, DictionaryNeedsTheInfoRecord) {
  std::string zero_rva = SystemDump({kInfoType});
  Put(&zero_rva, 32 + 8, uint32_t{0});
  // An info record over the header or the directory: writing it back would overwrite
  // them. Its first word (NumberOfStreams at 8, a directory entry's type) reads as
  // version 1.
  std::string info_over_header = SystemDump({kInfoType});
  Put(&info_over_header, 32 + 8, uint32_t{8});
  Put(&info_over_header, 8, uint32_t{1});
  std::string info_over_directory = SystemDump({4, kInfoType});
  Put(&info_over_directory, 32 + 12 + 8, uint32_t{32});
  Put(&info_over_directory, 32, uint32_t{1});
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no info stream", SystemDump({3, 4})},
      {"info of 63 bytes", SystemDump({kInfoType}, 63)},
      {"info version 2", SystemDump({kInfoType}, 64, 2)},
      {"info at rva 0", zero_rva},
      {"info over the header", info_over_header},
      {"info over the directory", info_over_directory},
      {"no dump", "MDMP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringFile file(c.bytes);
    EXPECT_FALSE(AppendFallbackDictionary(&file, &file, {{"prod", "Kestrel"}}));
    EXPECT_EQ(file.string(), c.bytes);
  }
}

}  // namespace
}  // namespace quasar
