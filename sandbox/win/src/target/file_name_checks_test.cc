// The file-name and rename-record checks that the target and the broker both make.
#include "sandbox/win/src/target/file_name_checks.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace sandbox {
namespace {

// Table-driven checks of names and rename records, one row for each rule or boundary. The first
// test runs all four name checks on every row, so a change to the shared prefix test shows up in
// each column. The second builds raw records with RenameRecord, whose announced name length can
// differ from the name really stored, and passes them to ValidRenameInformation.
TEST(FileNameChecksTest, Names) {
  // Names with a NUL inside are built with an explicit count of 10, since a wstring made from the
  // pointer alone would stop at the NUL. In the last row the NUL is the final counted unit and
  // must still be found.
  struct Case {
    std::wstring name;
    bool nul;
    bool dos_devices;
    bool skips_local_rules;
    bool pipe;
  } cases[] = {
      {L"\\??\\C:\\dir\\file.txt", false, true, true, false},
      {L"\\??\\pipe\\kestrel", false, true, true, true},
      {L"\\??\\PIPE\\kestrel", false, true, true, true},
      {L"\\??\\pipes\\kestrel", false, true, true, false},
      {L"\\??\\pipe", false, true, true, false},
      {L"\\Device\\HarddiskVolume1\\file", false, false, false, false},
      {L"\\Device\\HarddiskVolume1\\PROGRA~1\\file", false, false, true, false},
      {L"\\DosDevices\\C:\\file", false, false, false, false},
      {L"\\??", false, false, false, false},
      {L"\\?\\C:\\file", false, false, false, false},
      {std::wstring(L"\\??\\C:\\a\0b", 10), true, true, true, false},
      {std::wstring(L"\\Device\\x\0", 10), true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(HasEmbeddedNul(c.name.data(), c.name.size()), c.nul);
    EXPECT_EQ(StartsWithDosDevicesPrefix(c.name.data(), c.name.size()), c.dos_devices);
    EXPECT_EQ(SkipsLocalRules(c.name.data(), c.name.size()), c.skips_local_rules);
    EXPECT_EQ(IsPipeName(c.name.data(), c.name.size()), c.pipe);
  }
}

// A rename record: the fixed part, then the name (`declared` bytes announced), then
// `extra` bytes.
std::vector<uint8_t> RenameRecord(const std::wstring& name, uint64_t root, int64_t declared = -1,
                                  size_t extra = 0) {
  // The buffer is sized by the real name, not by `declared`, so a false announcement changes only
  // the header field.
  std::vector<uint8_t> record(sizeof(RenameInformationHeader) + name.size() * 2 + extra);
  RenameInformationHeader header = {};
  header.root_directory = root;
  header.file_name_length =
      static_cast<uint32_t>(declared >= 0 ? declared : static_cast<int64_t>(name.size() * 2));
  memcpy(record.data(), &header, sizeof(header));
  memcpy(record.data() + sizeof(header), name.data(), name.size() * 2);
  return record;
}

TEST(FileNameChecksTest, RenameRecords) {
  const std::wstring good = L"\\??\\C:\\dir\\new.txt";
  // `good` has 18 units, 36 bytes, so its plain record is 56 bytes long. Announcing 38 bytes
  // exceeds the 36 that follow the header, 35 is odd, and a length of 30 leaves room for only 10.
  // The row with length 23 has an otherwise acceptable 8-byte name, so only the length can refuse
  // it.
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    uint32_t information_class;
    int64_t length;  // -1: the record's size
    bool valid;
  } cases[] = {
      {"plain", RenameRecord(good, 0), 10, -1, true},
      {"room after the name", RenameRecord(good, 0, -1, 6), 10, -1, true},
      {"another class", RenameRecord(good, 0), 65, -1, false},
      {"root directory", RenameRecord(good, 0x44), 10, -1, false},
      {"no \\??\\ prefix", RenameRecord(L"\\DosDevices\\C:\\new.txt", 0), 10, -1, false},
      {"NUL inside", RenameRecord(std::wstring(L"\\??\\C:\\a\0b", 10), 0), 10, -1, false},
      {"name shorter than 8 bytes", RenameRecord(L"\\??\\", 0, 6), 10, -1, false},
      {"name beyond the record", RenameRecord(good, 0, good.size() * 2 + 2), 10, -1, false},
      {"name above 65535 bytes", RenameRecord(good, 0, 65536), 10, -1, false},
      {"odd name length", RenameRecord(good, 0, good.size() * 2 - 1), 10, -1, false},
      {"length of 23", RenameRecord(L"\\??\\", 0, 8), 10, 23, false},
      {"length below the record", RenameRecord(good, 0), 10, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t length =
        static_cast<uint32_t>(c.length >= 0 ? c.length : static_cast<int64_t>(c.record.size()));
    const wchar_t* name = nullptr;
    size_t chars = 0;
    EXPECT_EQ(ValidRenameInformation(c.record.data(), length, c.information_class, &name, &chars),
              c.valid);
    if (c.valid) {
      EXPECT_EQ(std::wstring(name, chars), good);
    } else {
      // `name` was null before the call, so this shows that a refused record leaves the output
      // alone.
      EXPECT_EQ(name, nullptr) << "outputs untouched";
    }
  }
}

}  // namespace
}  // namespace sandbox
