/*
 * Pins the byte layout of the metadata image and its journal, and checks how the decoders treat
 * damaged input. Entries from MakeEntry are encoded, fields are read back at literal offsets, and
 * the same bytes are then decoded and compared with the entries. An image is a 16-byte header, 56
 * bytes per record and one string table, which records index by byte offset from its start. Damage
 * is made by patching a copy of a good image: a bad header, record area or table end loses all
 * records, a bad field in a record loses that record, and a bad lease owner loses just the owner.
 * The tests share no state, so their order doesn't matter.
 */
#include "faultbay/client/metadata_file_format.h"

#include <string.h>

#include <gtest/gtest.h>

#include "faultbay/client/test/database_test_util.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

// Derives the fields from `seed`, so entries with different seeds differ in UUID, name, times and
// attempt count. The file name is 36 UUID characters plus ".dmp", 40 in all and 41 with its NUL;
// the table offsets in the tests below rest on that length.
MetadataEntry MakeEntry(uint8_t seed, std::string server_id) {
  MetadataEntry entry;
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  entry.uuid.InitializeFromBytes(bytes);
  entry.file_name = entry.uuid.ToString() + ".dmp";
  entry.server_id = std::move(server_id);
  entry.creation_time = 1700000000 + seed;
  entry.last_attempt_time = 1700000100 + seed;
  entry.attempt_count = seed;
  // State and both flags are the same for each seed; tests that need a pending or leased entry
  // override them before encoding.
  entry.state = ReportState::kCompleted;
  entry.uploaded = true;
  entry.requested_by_user = true;
  return entry;
}

// Copies the bytes out instead of casting the pointer, as a string's data need not be aligned for
// T. There is no bounds check: `offset + sizeof(T)` must lie within `bytes`. The value comes out
// in the host's byte order.
template <typename T>
T Read(const std::string& bytes, size_t offset) {
  T value;
  memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

TEST(MetadataFileFormatTest, EncodesTheDocumentedBytes) {
  std::vector<MetadataEntry> entries = {MakeEntry(1, ""), MakeEntry(2, "srv-42")};
  entries[0].state = ReportState::kPending;
  entries[0].uploaded = false;
  entries[0].requested_by_user = false;
  std::string image = EncodeMetadataImage(entries);
  // Header, 2 records, then 41 + 1 and 41 + 7 bytes of strings.
  ASSERT_EQ(image.size(), 16u + 2 * 56 + 42 + 48);
  EXPECT_EQ(image.substr(0, 4), "YABF");
  EXPECT_EQ(Read<uint32_t>(image, 4), 1u);
  EXPECT_EQ(Read<uint32_t>(image, 8), 2u);
  EXPECT_EQ(Read<uint32_t>(image, 12), 0u);

  // Record 1 starts at 16, record 2 at 72 and the string table at 128. String indices in the
  // records count from 128, not from the start of the image.
  const size_t r1 = 16, r2 = 16 + 56, table = 16 + 112;
  // Compared with the UUID object's own memory, so the record must hold the same 16 bytes as the
  // object does.
  EXPECT_EQ(memcmp(image.data() + r1, &entries[0].uuid, 16), 0);
  EXPECT_EQ(Read<uint32_t>(image, r1 + 16), 0u);   // file name
  EXPECT_EQ(Read<uint32_t>(image, r1 + 20), 41u);  // empty server id
  EXPECT_EQ(Read<int64_t>(image, r1 + 24), 1700000001);
  EXPECT_EQ(Read<int64_t>(image, r1 + 32), 1700000101);
  EXPECT_EQ(Read<int32_t>(image, r1 + 40), 1);
  EXPECT_EQ(Read<uint32_t>(image, r1 + 44), 0u);  // pending
  EXPECT_EQ(static_cast<uint8_t>(image[r1 + 48]), 0);
  // The first record's strings take 41 + 1 bytes, so the second name starts at 42 and its server
  // id at 42 + 41 = 83.
  EXPECT_EQ(Read<uint32_t>(image, r2 + 16), 42u);
  EXPECT_EQ(Read<uint32_t>(image, r2 + 20), 83u);
  EXPECT_EQ(Read<uint32_t>(image, r2 + 44), 2u);  // completed
  EXPECT_EQ(static_cast<uint8_t>(image[r2 + 48]), 3);  // uploaded | requested
  for (size_t r : {r1, r2}) {
    // Bytes 52 to 55 are the lease owner's index in a leased record; neither record here has an
    // owner, so they must be zero too.
    for (size_t i = 49; i < 56; ++i) EXPECT_EQ(image[r + i], 0) << "reserved byte " << i;
  }
  // The NUL is appended as a character, since a "\0" literal would add nothing and leave the
  // terminator unchecked.
  EXPECT_EQ(image.substr(table, 41), entries[0].file_name + std::string(1, '\0'));
  EXPECT_EQ(image[table + 41], '\0');
  EXPECT_EQ(image.substr(table + 42, 41), entries[1].file_name + std::string(1, '\0'));
  // Takes the rest of the image, so this also shows that nothing follows the last string.
  EXPECT_EQ(image.substr(table + 83), std::string("srv-42") + '\0');

  std::vector<MetadataEntry> back;
  ASSERT_TRUE(DecodeMetadataImage(image, &back));
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].uuid, entries[i].uuid);
    EXPECT_EQ(back[i].file_name, entries[i].file_name);
    EXPECT_EQ(back[i].server_id, entries[i].server_id);
    EXPECT_EQ(back[i].creation_time, entries[i].creation_time);
    EXPECT_EQ(back[i].last_attempt_time, entries[i].last_attempt_time);
    EXPECT_EQ(back[i].attempt_count, entries[i].attempt_count);
    EXPECT_EQ(back[i].state, entries[i].state);
    EXPECT_EQ(back[i].uploaded, entries[i].uploaded);
    EXPECT_EQ(back[i].requested_by_user, entries[i].requested_by_user);
  }
}

TEST(MetadataFileFormatTest, EmptyImagesHoldNoRecords) {
  // Starts with an entry in it, so the emptiness check proves that decoding clears old contents.
  std::vector<MetadataEntry> back = {MakeEntry(1, "")};
  // Zero bytes count as a valid image without records, whereas 1 to 15 bytes would be a cut
  // header; the next test refuses 15.
  EXPECT_TRUE(DecodeMetadataImage("", &back));
  EXPECT_TRUE(back.empty());
  std::string header_only = EncodeMetadataImage({});
  EXPECT_EQ(header_only.size(), 16u);
  EXPECT_TRUE(DecodeMetadataImage(header_only, &back));
  EXPECT_TRUE(back.empty());
}

// Damage that leaves the record boundaries or the string table unreliable fails the whole decode.
// The output must then be empty, not partly filled or left as it was.
TEST(MetadataFileFormatTest, FileDamageDiscardsEveryRecord) {
  const std::string good = EncodeMetadataImage({MakeEntry(1, "a"), MakeEntry(2, "")});
  const size_t table = 16 + 112;
  struct Case {
    const char* name;
    std::string image;
    const char* message;
  };
  // Overwrites bytes in a copy of `good` without changing its length, so `offset + size` must stay
  // within the image.
  auto with = [&](size_t offset, const void* bytes, size_t size) {
    std::string s = good;
    memcpy(&s[offset], bytes, size);
    return s;
  };
  // 76695845 * 56 is 4294967320, which is 24 in 32 bits: a wrapped product would look like a small
  // record area that fits the image. The bad magic is stored as "XABF" on a little-endian host,
  // one byte away from the right one.
  uint32_t two = 2, huge = 76695845, bad_magic = 0x46424158;
  // The cases follow the layout from front to back. "records missing" keeps 100 of the 112 record
  // bytes. "no string table" ends right after the records, which is refused here although a header
  // with a count of 0 needs no table. The last case keeps the length and replaces just the final
  // NUL, without which the last string would have no end.
  Case cases[] = {
      {"short header", good.substr(0, 15), "failed to read header"},
      {"bad magic", with(0, &bad_magic, 4), "unexpected header"},
      {"version 2", with(4, &two, 4), "unexpected header"},
      {"record count overflows", with(8, &huge, 4), "record size out of range"},
      {"records missing", good.substr(0, 16 + 100), "failed to read records"},
      {"no string table", good.substr(0, table), "bad string table"},
      {"table without final NUL", good.substr(0, good.size() - 1) + "x", "bad string table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrel_test::LogCapture log;
    // The entry put in beforehand must be gone after the failure.
    std::vector<MetadataEntry> back = {MakeEntry(9, "")};
    EXPECT_FALSE(DecodeMetadataImage(c.image, &back));
    EXPECT_TRUE(back.empty());
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
}

// A bad field inside one record drops that record while its neighbour survives, and the decode
// still returns true. Callers learn of the loss from the third argument and the log, not from the
// result.
TEST(MetadataFileFormatTest, RecordDamageSkipsThatRecordOnly) {
  const MetadataEntry first = MakeEntry(1, "a");
  const MetadataEntry second = MakeEntry(2, "");
  const std::string good = EncodeMetadataImage({first, second});
  const size_t table = 16 + 112;
  auto with = [&](size_t offset, const void* bytes, size_t size) {
    std::string s = good;
    memcpy(&s[offset], bytes, size);
    return s;
  };
  // 3 is the first value after kCompleted, which is stored as 2. 0x80000000 would be negative as a
  // signed 32-bit number, so a signed check of the upper bound alone would let it through.
  uint32_t one_too_many = 3, unknown_state = 3, state_far_off = 0x80000000;
  // The table holds 41 + 2 + 41 + 1 = 85 bytes, so 85 is the first index outside it and 84 is its
  // final NUL. Index 84 is in range but gives an empty string, which a server id may be and a file
  // name may not.
  uint32_t index_at_end = static_cast<uint32_t>(good.size() - table);
  uint32_t last_index = index_at_end - 1;
  struct Case {
    const char* name;
    std::string image;
    const char* message;
    // UUIDs of the surviving records in file order; the vector comparison below checks the order
    // as well.
    std::vector<UUID> kept;
  } cases[] = {
      {"name index equal to table size", with(16 + 16, &index_at_end, 4),
       "invalid string table index in record 0", {second.uuid}},
      {"id index equal to table size", with(16 + 56 + 20, &index_at_end, 4),
       "invalid string table index in record 1", {first.uuid}},
      // The last NUL as a file name: an empty name.
      {"empty file name", with(16 + 16, &last_index, 4), "invalid file name in record 0",
       {second.uuid}},
      {"unknown state", with(16 + 56 + 44, &unknown_state, 4),
       "unknown report state 3 in record 1", {first.uuid}},
      {"state far off", with(16 + 44, &state_far_off, 4), "unknown report state", {second.uuid}},
      // The records then reach into the strings, and the strings left are too short
      // for any of them.
      {"count too high for the table", with(8, &one_too_many, 4), "invalid string table index",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrel_test::LogCapture log;
    std::vector<MetadataEntry> back;
    size_t damaged = 0;
    EXPECT_TRUE(DecodeMetadataImage(c.image, &back, &damaged));
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    std::vector<UUID> kept;
    for (const MetadataEntry& entry : back) kept.push_back(entry.uuid);
    EXPECT_EQ(kept, c.kept);
    // Read from the damaged image, since one case changes the count itself. With a count of 3 the
    // table starts at 184 and has 29 bytes left, so all three records fail and `damaged` is 3 - 0;
    // in the other cases it is 2 - 1.
    uint32_t count = 0;
    memcpy(&count, c.image.data() + 8, 4);
    EXPECT_EQ(damaged, count - c.kept.size());
  }
}

// The owner is written as text in the shared string table and found through an attribute bit and
// an index, so the record size and the version stay as they are.
TEST(MetadataFileFormatTest, LeaseOwnerIsAnExtensionOlderReadersSkip) {
  MetadataEntry leased = MakeEntry(1, "");
  leased.state = ReportState::kUploading;
  // Cleared so that the attribute byte holds just the requested bit (0x02) and the lease bit
  // (0x04).
  leased.uploaded = false;
  leased.has_lease_owner = true;
  leased.lease_owner = {4242, 133497000000000000ull, 1700000500};
  MetadataEntry plain = MakeEntry(2, "id");
  const std::string image = EncodeMetadataImage({leased, plain});

  // Record 0: attribute bit 2 and the offset of the third string at 52; the strings
  // of record 1 follow it, so an older reader's indices still work.
  const std::string name0 = leased.file_name;
  const std::string owner = "4242 133497000000000000 1700000500";
  EXPECT_EQ(Read<uint8_t>(image, 16 + 48), 0x06);  // requested_by_user + lease owner
  // The name takes offsets 0 to 40 and the empty server id's NUL is at 41, so the owner text
  // starts at 42.
  EXPECT_EQ(Read<uint32_t>(image, 16 + 52), name0.size() + 2);
  const size_t table = 16 + 112;
  EXPECT_EQ(image.substr(table + name0.size() + 2, owner.size() + 1), owner + '\0');
  // The owner's 34 characters and NUL push the second record's name from 42 to 77.
  EXPECT_EQ(Read<uint32_t>(image, 16 + 56 + 16), name0.size() + 2 + owner.size() + 1);
  EXPECT_EQ(Read<uint32_t>(image, 16 + 56 + 52), 0u);
  EXPECT_EQ(Read<uint8_t>(image, 16 + 56 + 48), 0x03);

  std::vector<MetadataEntry> back;
  ASSERT_TRUE(DecodeMetadataImage(image, &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0].has_lease_owner);
  EXPECT_EQ(back[0].lease_owner, leased.lease_owner);
  EXPECT_EQ(back[0].file_name, leased.file_name);
  EXPECT_FALSE(back[1].has_lease_owner);
  EXPECT_EQ(back[1].server_id, "id");

  // A record that is not leased never writes an owner; a file of an older writer
  // (no bit) has none; a damaged owner leaves the lease without one.
  MetadataEntry completed = leased;
  completed.state = ReportState::kCompleted;
  ASSERT_TRUE(DecodeMetadataImage(EncodeMetadataImage({completed}), &back));
  EXPECT_FALSE(back[0].has_lease_owner);
  EXPECT_EQ(EncodeMetadataImage({completed}).size(), 16u + 56 + name0.size() + 2);

  // Index 0 is in range and ends in a NUL, but it points at a file name, which does not parse as
  // three numbers. A range check alone would not catch it.
  struct Case {
    const char* name;
    uint8_t attributes;
    uint32_t lease_index;
  } cases[] = {
      {"older writer: no bit", 0x02, 0},
      {"index past the table", 0x06, 0xFFFF},
      {"index at a file name", 0x06, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = image;
    memcpy(&s[16 + 48], &c.attributes, 1);
    memcpy(&s[16 + 52], &c.lease_index, 4);
    kestrel_test::LogCapture log;
    ASSERT_TRUE(DecodeMetadataImage(s, &back));
    ASSERT_EQ(back.size(), 2u);
    // The record keeps its uploading state when the owner is unusable; only the owner is lost.
    EXPECT_EQ(back[0].state, ReportState::kUploading);
    EXPECT_FALSE(back[0].has_lease_owner);
    // Without the bit there is no owner to complain about, so a record from an older writer must
    // not log an error.
    EXPECT_EQ(log.Contains("invalid lease owner"), c.attributes == 0x06) << log.Text();
  }
}

// The text is three decimal numbers with exactly one space between them and nothing around them.
// The second accepted case holds the limits of the fields: the unsigned 32-bit and 64-bit maxima
// and the signed 64-bit minimum.
TEST(MetadataFileFormatTest, LeaseOwnerText) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1 2 3", true},
      {"4294967295 18446744073709551615 -9223372036854775808", true},
      {"4294967296 1 1", false},  // process id out of range
      {"1 2", false},
      {"1 2 3 4", false},
      {"1  2 3", false},
      {" 1 2 3", false},
      {"+1 2 3", false},
      {"-1 2 3", false},
      {"1 2 3x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Recognisable values, so that a parse that stores the first numbers and then fails, as "1 2"
    // might, shows up as a changed owner.
    LeaseOwner owner{7, 8, 9};
    EXPECT_EQ(owner.FromText(c.text), c.ok);
    if (c.ok) {
      // Accepted text must come back character for character. "+1 2 3" or a double space would
      // break this, as the same values are written as "1 2 3".
      EXPECT_EQ(owner.ToText(), c.text);
    } else {
      EXPECT_EQ(owner, (LeaseOwner{7, 8, 9})) << "unchanged on failure";
    }
  }
}

// Stored names must be plain file names. Separators and dot names could lead to another directory.
// A colon is refused wherever it stands: on Windows "C:victim.txt" is relative to a drive's
// current directory, and "a.dmp:stream" names an alternate data stream.
TEST(MetadataFileFormatTest, RefusesFileNamesThatLeaveTheReportsDirectory) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"12345678-9abc-def0-0123-456789abcdef.dmp", true},
      {"anything.dmp", true},
      {"..\\..\\victim.txt", false},
      {"../victim.txt", false},
      {"C:victim.txt", false},
      {"C:\\Windows\\win.ini", false},
      {"..", false},
      {".", false},
      {"", false},
      {"a.dmp:stream", false},
      {"bad\x01name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidStoredFileName(c.name), c.ok);
    // The rest of the entry is valid, so the name alone decides whether the record survives
    // decoding.
    MetadataEntry entry = MakeEntry(1, "");
    entry.file_name = c.name;
    std::vector<MetadataEntry> back;
    // An empty name can't be told apart from the encoder's terminator; skip it there.
    if (*c.name) {
      // The record is refused, the file is not.
      EXPECT_TRUE(DecodeMetadataImage(EncodeMetadataImage({entry}), &back));
      EXPECT_EQ(back.size(), c.ok ? 1u : 0u);
    }
  }
}

// The journal's bytes: the documented header, the image after it, and a journal that
// is cut or changed anywhere is refused.
TEST(MetadataFileFormatTest, JournalHoldsTheImageAndRefusesAnyDamage) {
  // `base` stands for the contents being replaced and `image` for the new ones. The journal
  // carries the image in full, but only the size and CRC of the base.
  const std::string base = EncodeMetadataImage({MakeEntry(1, "")});
  const std::string image = EncodeMetadataImage({MakeEntry(1, ""), MakeEntry(2, "srv")});
  const std::string journal = EncodeMetadataJournal(image, base);
  // The header is 32 bytes: magic at 0, version at 4, image size at 8, image CRC at 16, base CRC
  // at 20 and base size at 24.
  ASSERT_EQ(journal.size(), 32 + image.size());
  EXPECT_EQ(journal.substr(0, 4), "LJBF");
  uint32_t version, image_crc, base_crc;
  uint64_t image_size, base_size;
  memcpy(&version, journal.data() + 4, 4);
  memcpy(&image_size, journal.data() + 8, 8);
  memcpy(&image_crc, journal.data() + 16, 4);
  memcpy(&base_crc, journal.data() + 20, 4);
  memcpy(&base_size, journal.data() + 24, 8);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(image_size, image.size());
  EXPECT_EQ(image_crc, MetadataCrc(image));
  EXPECT_EQ(base_crc, MetadataCrc(base));
  EXPECT_EQ(base_size, base.size());
  // The checks above compare MetadataCrc with itself and would pass with any checksum. This known
  // value ties it to the standard CRC-32, so the stored format can't change unnoticed.
  EXPECT_EQ(MetadataCrc("123456789"), 0xCBF43926u) << "the standard CRC-32 check value";

  MetadataJournalHeader header;
  // A view owns no bytes, so what it refers to must outlive it. The loops below decode temporaries
  // and loop locals, and therefore look at the return value alone.
  std::string_view back;
  ASSERT_TRUE(DecodeMetadataJournal(journal, &header, &back));
  EXPECT_EQ(back, image);
  // Every cut and every single changed byte is refused.
  for (size_t size = 0; size < journal.size(); ++size) {
    // Size 0 is among the cuts: an empty journal is refused, although an empty image is valid.
    SCOPED_TRACE(size);
    EXPECT_FALSE(DecodeMetadataJournal(journal.substr(0, size), &header, &back));
  }
  for (size_t at = 0; at < journal.size(); ++at) {
    // Bytes 20 to 31 describe the base, which the decoder is not given and so can't compare.
    if (at >= 20 && at < 32) continue;  // the base's size and CRC are not checked here
    SCOPED_TRACE(at);
    std::string changed = journal;
    // Flipping one bit guarantees that the byte differs, and CRC-32 detects every single-bit
    // change in the image.
    changed[at] ^= 0x01;
    EXPECT_FALSE(DecodeMetadataJournal(changed, &header, &back));
  }
  // The length must be exactly 32 plus the stored image size; extra bytes are refused just as
  // missing ones are.
  EXPECT_FALSE(DecodeMetadataJournal(journal + "x", &header, &back)) << "longer than its image";
}

}  // namespace
}  // namespace faultbay
