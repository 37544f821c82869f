#include "faultbay/client/settings.h"

#include <string.h>

#include <stdint.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/client/test/database_test_util.h"
#include "faultbay/util/file_io_win.h"
#include "test/child_process.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

using kestrel_test::ReadFileBytes;
using kestrel_test::WriteFileBytes;

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    path_ = temp_.path() + L"\\settings.dat";
  }
  std::string FileBytes() const { return ReadFileBytes(path_).value_or("<missing>"); }
  // The copies of damaged settings files kept beside the file.
  std::vector<std::wstring> DamagedCopies() const {
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path_ + L".damaged-*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return found;
    do {
      found.push_back(temp_.path() + L"\\" + data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return found;
  }

  kestrel_test::ScopedTempDir temp_;
  std::wstring path_;
};

// Copies 40 bytes without looking at the length, so the caller must pass at least that many.
SettingsData ParseBytes(const std::string& bytes) {
  SettingsData data;
  memcpy(static_cast<void*>(&data), bytes.data(), sizeof(data));
  return data;
}

// Magic and version come from the defaults of SettingsData. The identifier bytes count up from the
// seed: 0x11 gives 0x11 to 0x20.
std::string ValidBytes(uint32_t options, int64_t time, uint8_t id_seed) {
  SettingsData data;
  data.options = options;
  data.last_attempt_time = time;
  uint8_t id[16];
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(id_seed + i);
  data.client_id.InitializeFromBytes(id);
  return std::string(reinterpret_cast<const char*>(&data), sizeof(data));
}

TEST_F(SettingsTest, FirstUseCreatesTheDocumentedFileQuietly) {
  kestrel_test::LogCapture log;
  Settings settings(path_);
  ASSERT_TRUE(settings.Initialize());
  EXPECT_EQ(settings.state(), Settings::State::kValid);
  // The first use of a missing file is expected: nothing is logged.
  EXPECT_EQ(log.Text(), "");

  std::string bytes = FileBytes();
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(bytes.substr(0, 4), "sdBF");
  SettingsData data = ParseBytes(bytes);
  EXPECT_EQ(data.version, 1u);
  EXPECT_EQ(data.options, 0u);
  EXPECT_EQ(data.reserved, 0u);
  EXPECT_EQ(data.last_attempt_time, 0);
  // The top four bits of data_3 hold the UUID version, 4 for a random one, and the top two bits of
  // data_4[0] hold the variant, binary 10.
  EXPECT_EQ(data.client_id.data_3 & 0xF000, 0x4000);
  EXPECT_EQ(data.client_id.data_4[0] & 0xC0, 0x80);

  // The outputs start with values that differ from the defaults, so a getter that returned true
  // without storing anything would be noticed.
  bool enabled = true;
  ASSERT_TRUE(settings.UploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);
  UUID id;
  ASSERT_TRUE(settings.ClientId(&id));
  EXPECT_EQ(id, data.client_id);
  int64_t time = -1;
  ASSERT_TRUE(settings.LastAttemptTime(&time));
  EXPECT_EQ(time, 0);

  // A second object over the same file keeps the client identifier.
  Settings again(path_);
  // The existing record reads back as valid, so Initialize has no reason to rebuild it with a new
  // identifier.
  ASSERT_TRUE(again.Initialize());
  UUID id_again;
  ASSERT_TRUE(again.ClientId(&id_again));
  EXPECT_EQ(id_again, id);
}

TEST_F(SettingsTest, DamagedFilesAreRebuilt) {
  std::string valid = ValidBytes(SettingsData::kUploadsEnabled, 1234, 0x11);
  std::string bad_magic = valid;
  bad_magic[0] = 'X';
  std::string version_2 = valid;
  version_2[4] = 2;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"39 bytes", valid.substr(0, 39), "Settings file too small: minimum 40, observed 39"},
      {"1 byte", "s", "Settings file too small: minimum 40, observed 1"},
      {"bad magic", bad_magic, "Settings magic is not 1178756211"},
      {"version 2", version_2, "Settings version is not 1"},
  };
  for (const Case& c : cases) {
    for (bool through_reader : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (through_reader ? " via reader" : " via writer"));
      ASSERT_TRUE(WriteFileBytes(path_, c.bytes));
      const std::vector<std::wstring> copies_before = DamagedCopies();
      kestrel_test::LogCapture log;
      Settings settings(path_);
      if (through_reader) {
        // A reader finds the damage and rebuilds under the exclusive lock.
        UUID id;
        ASSERT_TRUE(settings.ClientId(&id));
      } else {
        ASSERT_TRUE(settings.Initialize());
      }
      EXPECT_TRUE(log.Contains(c.message)) << log.Text();
      // What the file held is kept beside it before the rebuild.
      std::vector<std::wstring> copies = DamagedCopies();
      ASSERT_EQ(copies.size(), copies_before.size() + 1);
      for (const std::wstring& copy : copies) {
        if (std::find(copies_before.begin(), copies_before.end(), copy) != copies_before.end()) {
          continue;
        }
        EXPECT_EQ(ReadFileBytes(copy).value_or(""), c.bytes);
        EXPECT_TRUE(log.Contains("kept the damaged " + WideToUTF8(path_) + " as " +
                                 WideToUTF8(copy)))
            << log.Text();
      }
      std::string bytes = FileBytes();
      ASSERT_EQ(bytes.size(), 40u);
      SettingsData data = ParseBytes(bytes);
      EXPECT_EQ(data.magic, SettingsData::kMagic);
      EXPECT_EQ(data.version, 1u);
      EXPECT_EQ(data.options, 0u) << "a rebuild turns uploads off";
      EXPECT_EQ(data.last_attempt_time, 0);
      EXPECT_NE(data.client_id, ParseBytes(valid).client_id);
      EXPECT_EQ(data.client_id.data_3 & 0xF000, 0x4000);
    }
  }
}

TEST_F(SettingsTest, LongerFileIsReadAndShrunkByTheNextUpdate) {
  std::string valid = ValidBytes(SettingsData::kUploadsEnabled, 555, 0x20);
  ASSERT_TRUE(WriteFileBytes(path_, valid + "EXTRAEXT"));
  kestrel_test::LogCapture log;
  Settings settings(path_);
  ASSERT_TRUE(settings.Initialize());
  // Initialize takes the exclusive lock but writes only when the record is bad, so the 8 extra
  // bytes are still there.
  EXPECT_EQ(FileBytes().size(), 48u) << "reading does not rewrite";
  bool enabled = false;
  ASSERT_TRUE(settings.UploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);
  int64_t time = 0;
  ASSERT_TRUE(settings.LastAttemptTime(&time));
  EXPECT_EQ(time, 555);
  // The update writes 40 bytes over the front and then sets the end of the file there, which drops
  // the extra bytes.
  ASSERT_TRUE(settings.StoreLastAttemptTime(777));
  std::string bytes = FileBytes();
  ASSERT_EQ(bytes.size(), 40u);
  SettingsData data = ParseBytes(bytes);
  EXPECT_EQ(data.last_attempt_time, 777);
  EXPECT_EQ(data.options, SettingsData::kUploadsEnabled);
  EXPECT_EQ(data.client_id, ParseBytes(valid).client_id);
  EXPECT_EQ(log.Text(), "");
}

TEST_F(SettingsTest, MissingFileAfterInitializationMakesGettersFail) {
  Settings settings(path_);
  ASSERT_TRUE(settings.Initialize());
  ASSERT_TRUE(DeleteFileW(path_.c_str()));
  kestrel_test::LogCapture log;
  bool enabled = true;
  // ReadLocked returns as soon as the open fails and never reaches Rebuild, which would create the
  // file.
  EXPECT_FALSE(settings.UploadsEnabled(&enabled));
  UUID id;
  EXPECT_FALSE(settings.ClientId(&id));
  EXPECT_TRUE(log.Contains("CreateFile " + WideToUTF8(path_))) << log.Text();
  EXPECT_EQ(FileBytes(), "<missing>") << "readers never recreate the file";
  // A writer does.
  ASSERT_TRUE(settings.StoreLastAttemptTime(99));
  // The update created an empty file, rebuilt it with defaults and then stored the time, so the
  // old client identifier is gone.
  EXPECT_EQ(FileBytes().size(), 40u);
  int64_t time = 0;
  ASSERT_TRUE(settings.LastAttemptTime(&time));
  EXPECT_EQ(time, 99);
}

TEST_F(SettingsTest, ConsentBitChangesAloneAndSurvivesTimeUpdates) {
  Settings settings(path_);
  ASSERT_TRUE(settings.Initialize());
  UUID id;
  ASSERT_TRUE(settings.ClientId(&id));
  ASSERT_TRUE(settings.SetUploadsEnabled(true));
  // Each update rewrites the whole record from what it has just read, so the consent bit set above
  // must come through this write.
  ASSERT_TRUE(settings.StoreLastAttemptTime(1000));
  SettingsData data = ParseBytes(FileBytes());
  EXPECT_EQ(data.options, 1u);
  EXPECT_EQ(data.last_attempt_time, 1000);
  EXPECT_EQ(data.client_id, id);
  ASSERT_TRUE(settings.SetUploadsEnabled(false));
  data = ParseBytes(FileBytes());
  EXPECT_EQ(data.options, 0u);
  EXPECT_EQ(data.last_attempt_time, 1000);
  EXPECT_EQ(data.client_id, id);
}

TEST_F(SettingsTest, DirectoryInThePlaceOfTheFileFailsInitialization) {
  ASSERT_TRUE(CreateDirectoryW(path_.c_str(), nullptr));
  Settings settings(path_);
  EXPECT_FALSE(settings.Initialize());
  // Initialize sets kValid only after a successful open, so the state stays here and the next
  // update tries the quiet opens again.
  EXPECT_EQ(settings.state(), Settings::State::kInitializing);
  EXPECT_FALSE(settings.StoreLastAttemptTime(5));
}

// args: settings file, milliseconds, event name. Opens the file without sharing it,
// sets the event, holds it that long and exits 0.
KESTREL_CHILD_MAIN(SettingsFileHolder) {
  if (args.size() != 3) return 2;
  base::win::ScopedHandle file(CreateFileW(args[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return 3;
  base::win::ScopedHandle held(OpenEventW(EVENT_MODIFY_STATE, FALSE, args[2].c_str()));
  if (!held.is_valid() || !SetEvent(held.get())) return 4;
  Sleep(static_cast<DWORD>(_wtoi(args[1].c_str())));
  return 0;
}

// A file that another process holds without sharing for a while is waited for:
// consent and client id come through, and nothing is rebuilt.
TEST_F(SettingsTest, FileBusyForAFewSecondsIsWaitedForNotRebuilt) {
  const std::string valid = ValidBytes(SettingsData::kUploadsEnabled, 4321, 0x30);
  const UUID client_id = ParseBytes(valid).client_id;
  std::wstring event_name = L"Local\\faultbay_settings_held_" + std::to_wstring(GetCurrentProcessId());
  base::win::ScopedHandle held(CreateEventW(nullptr, FALSE, FALSE, event_name.c_str()));
  ASSERT_TRUE(held.is_valid());
  constexpr DWORD kHoldMs = 2000;
  struct Case {
    const char* name;
    std::function<void(Settings*)> operation;
    std::string expected_bytes;
  } cases[] = {
      {"first use of a new object",
       [&](Settings* settings) {
         ASSERT_TRUE(settings->Initialize());
         EXPECT_EQ(settings->state(), Settings::State::kValid);
       },
       valid},
      {"reader",
       [&](Settings* settings) {
         bool enabled = false;
         ASSERT_TRUE(settings->UploadsEnabled(&enabled));
         EXPECT_TRUE(enabled);
         UUID id;
         ASSERT_TRUE(settings->ClientId(&id));
         EXPECT_EQ(id, client_id);
       },
       valid},
      {"writer",
       [&](Settings* settings) { ASSERT_TRUE(settings->StoreLastAttemptTime(99)); },
       ValidBytes(SettingsData::kUploadsEnabled, 99, 0x30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(path_, valid));
    auto holder = kestrel_test::SpawnChild("SettingsFileHolder",
                                           {path_, std::to_wstring(kHoldMs), event_name});
    ASSERT_TRUE(holder);
    ASSERT_EQ(WaitForSingleObject(held.get(), 30000), WAIT_OBJECT_0);
    const ULONGLONG start = GetTickCount64();
    Settings settings(path_);
    c.operation(&settings);
    EXPECT_GE(GetTickCount64() - start, kHoldMs / 2) << "it did wait for the holder";
    EXPECT_EQ(holder->WaitForExit(30000), 0u);
    EXPECT_EQ(FileBytes(), c.expected_bytes);
    EXPECT_TRUE(DamagedCopies().empty());
  }
}

// A file busy for longer than the bound fails the operation, with a log line, and is
// left as it is.
TEST_F(SettingsTest, FileBusyBeyondTheBoundFailsAndIsLeftAlone) {
  const std::string valid = ValidBytes(SettingsData::kUploadsEnabled, 4321, 0x40);
  ASSERT_TRUE(WriteFileBytes(path_, valid));
  Settings settings(path_);
  ASSERT_TRUE(settings.Initialize());
  kestrel_test::LogCapture log;
  {
    base::win::ScopedHandle exclusive(CreateFileW(path_.c_str(), GENERIC_READ, 0, nullptr,
                                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(exclusive.is_valid());
    const ULONGLONG start = GetTickCount64();
    bool enabled = false;
    EXPECT_FALSE(settings.UploadsEnabled(&enabled));
    EXPECT_GE(GetTickCount64() - start, Settings::kBusyRetryLimitSeconds * 1000ull - 100);
  }
  EXPECT_TRUE(log.Contains(" could not be read for 5 s (CreateFile error 32)")) << log.Text();
  EXPECT_EQ(FileBytes(), valid);
  EXPECT_TRUE(DamagedCopies().empty());
  UUID id;
  ASSERT_TRUE(settings.ClientId(&id));
  EXPECT_EQ(id, ParseBytes(valid).client_id);
}

// A read that fails or comes back short is tried again, never taken for damage.
TEST_F(SettingsTest, FailedOrShortReadsAreRetriedNotTakenForDamage) {
  const std::string valid = ValidBytes(SettingsData::kUploadsEnabled, 4321, 0x50);
  struct Case {
    const char* name;
    ReadFault fault;
    int failing_reads;  // -1: every read
    bool through_writer;
  } cases[] = {
      {"three short reads, reader", ReadFault::kShort, 3, false},
      {"three failed reads, reader", ReadFault::kError, 3, false},
      {"three short reads, writer", ReadFault::kShort, 3, true},
      {"three failed reads, writer", ReadFault::kError, 3, true},
      {"every read short", ReadFault::kShort, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(path_, valid));
    Settings settings(path_);
    ASSERT_TRUE(settings.Initialize());
    kestrel_test::LogCapture log;
    FailFileReadsForTesting(0, c.failing_reads, c.fault);
    UUID id;
    bool ok = c.through_writer ? settings.SetUploadsEnabled(true) : settings.ClientId(&id);
    FailFileReadsForTesting(0, 0, ReadFault::kError);
    EXPECT_FALSE(log.Contains("Settings file too small")) << log.Text();
    EXPECT_TRUE(DamagedCopies().empty());
    EXPECT_EQ(FileBytes(), valid) << "nothing rebuilt";
    if (c.failing_reads < 0) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(log.Contains("could not be read for 5 s (short read: 20 of 40 bytes)"))
          << log.Text();
      continue;
    }
    ASSERT_TRUE(ok);
    if (!c.through_writer) {
      EXPECT_EQ(id, ParseBytes(valid).client_id);
    }
  }
}

// Times that no clock gives read as "no upload yet", so that the rate limit's
// arithmetic (now minus the last attempt) never meets them.
TEST_F(SettingsTest, OutOfRangeAttemptTimesReadAsNoUploadYet) {
  struct Case {
    int64_t stored;
    int64_t read;
  } cases[] = {
      {INT64_MIN, 0},
      {INT64_MIN + 1, 0},
      {-1, 0},
      {0, 0},
      {1, 1},
      {1767225600, 1767225600},
      {Settings::kLatestAttemptTime, Settings::kLatestAttemptTime},
      {Settings::kLatestAttemptTime + 1, 0},
      {INT64_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(WriteFileBytes(path_, ValidBytes(SettingsData::kUploadsEnabled, c.stored, 0x60)));
    Settings settings(path_);
    int64_t time = -7;
    ASSERT_TRUE(settings.LastAttemptTime(&time));
    EXPECT_EQ(time, c.read);
    bool enabled = false;
    ASSERT_TRUE(settings.UploadsEnabled(&enabled));
    EXPECT_TRUE(enabled) << "the rest of the file is read as it is";
  }
}

// Writes the attempt time `count` times and reads the client identifier after each
// write; exits 0 only when it never changed (a rebuild would change it).
KESTREL_CHILD_MAIN(SettingsHammer) {
  // Each failing step has its own exit code, so the parent's failure message tells which one it
  // was.
  if (args.size() != 2) return 2;
  Settings settings(args[0]);
  if (!settings.Initialize()) return 3;
  UUID first;
  if (!settings.ClientId(&first)) return 4;
  int count = _wtoi(args[1].c_str());
  for (int i = 0; i < count; ++i) {
    if (!settings.StoreLastAttemptTime(1000 + i)) return 5;
    UUID id;
    int64_t time = 0;
    if (!settings.ClientId(&id) || !settings.LastAttemptTime(&time)) return 6;
    // The time is not compared, since another child may have stored its own value after this one's
    // write.
    if (id != first) return 7;
  }
  return 0;
}

TEST_F(SettingsTest, ProcessesSharingTheFileNeverSeeATornRecord) {
  std::vector<kestrel_test::ChildProcess> children;
  // The file does not exist yet, so the children also race to create it. The first to get the lock
  // on the empty file writes the defaults, and the others must accept that record.
  for (int i = 0; i < 4; ++i) {
    auto child = kestrel_test::SpawnChild("SettingsHammer", {path_, L"200"});
    ASSERT_TRUE(child);
    children.push_back(std::move(*child));
  }
  for (auto& child : children) EXPECT_EQ(child.WaitForExit(60000), 0u);
  std::string bytes = FileBytes();
  ASSERT_EQ(bytes.size(), 40u);
  SettingsData data = ParseBytes(bytes);
  EXPECT_EQ(data.magic, SettingsData::kMagic);
  // Each child stores 1000 to 1199, so whichever writes last leaves a time in that range.
  EXPECT_GE(data.last_attempt_time, 1000);
  EXPECT_LT(data.last_attempt_time, 1200);
}

}  // namespace
}  // namespace faultbay
