// Walking child patch descriptions as the broker builds them, and refusing broken ones
// without reading beyond the bytes given.
#include "sandbox/win/src/target/child_patch_description_view.h"

#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "sandbox/win/src/interception/child_patch_description.h"
#include "sandbox/win/src/interception/interception_record.h"

namespace sandbox {
namespace {

// Builds descriptions with the broker's own builder, walks them through the view and compares what
// comes out with the records that went in. Build makes the bytes, AlignedBytes places them where
// the view accepts them, and Walk copies the names, ids and addresses out, so that results outlive
// the buffer. The tests then cut the bytes short, overwrite single fields or misplace the start,
// and expect the walk to end early.
struct Walked {
  std::u16string name;
  bool unload;
  std::vector<std::string> functions;
  std::vector<uint32_t> ids;
  std::vector<uint64_t> addresses;
};

// An 8-byte aligned copy of `bytes`.
class AlignedBytes {
 public:
  // The size is rounded up to whole 64-bit words, plus one word so that data() is not null even
  // for an empty input: 0 bytes give 1 word, 10 bytes give 3. size() still reports the bytes
  // passed in.
  explicit AlignedBytes(const std::vector<uint8_t>& bytes)
      : storage_((bytes.size() + 7) / 8 + 1, 0), size_(bytes.size()) {
    // An empty vector may have a null data(), which memcpy must not be given even for 0 bytes.
    if (!bytes.empty()) memcpy(storage_.data(), bytes.data(), bytes.size());
  }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(storage_.data()); }
  uint64_t size() const { return size_; }

 private:
  std::vector<uint64_t> storage_;
  uint64_t size_;
};

// `size` is separate from bytes->size() so that a test can choose how much the view may read. Both
// loops end on the first false, so a finished walk and a broken record look alike here; only the
// number of entries tells them apart.
std::vector<Walked> Walk(AlignedBytes* bytes, uint64_t size) {
  std::vector<Walked> out;
  const ChildPatchDescriptionView view(bytes->data(), size);
  ChildPatchModule module;
  for (uint64_t cursor = 0; view.NextModule(&cursor, &module);) {
    Walked w{std::u16string(module.name, module.name_length), module.unload, {}, {}, {}};
    ChildPatchFunction function;
    // The function cursor is relative to this module's function records, so it starts again at 0
    // for each module. A function that is refused ends this loop only; the outer cursor has
    // already moved past the whole module.
    for (uint64_t f = 0; module.NextFunction(&f, &function);) {
      w.functions.emplace_back(function.name, function.name_length);
      w.ids.push_back(function.id);
      w.addresses.push_back(function.interceptor_address);
    }
    out.push_back(std::move(w));
  }
  return out;
}

// The records are taken by value because the builder receives a pointer to them. If it returns
// nothing, the test is marked failed and the empty vector lets the caller carry on to its own
// checks.
std::vector<uint8_t> Build(std::vector<InterceptionRecord> records) {
  const size_t size = ChildPatchDescriptionSize(records);
  std::optional<std::vector<uint8_t>> bytes = BuildChildPatchDescription(&records, size);
  EXPECT_TRUE(bytes);
  return bytes.value_or(std::vector<uint8_t>());
}

// Four records for three modules: the two gdi32.dll entries must come out as one module with two
// functions.
const std::vector<InterceptionRecord> kRecords = {
    {InterceptionKind::kExportTable, L"kernel32.dll", "CreateThread", 0x140001000, 14},
    {InterceptionKind::kUnloadModule, L"msimg32.dll", "@", 0, 0},
    {InterceptionKind::kExportTable, L"gdi32.dll", "GdiDllInitialize", 0x140002000, 15},
    {InterceptionKind::kExportTable, L"gdi32.dll", "GetStockObject", 0x140003000, 16},
};

TEST(ChildPatchDescriptionViewTest, WalksWhatTheBrokerBuilds) {
  AlignedBytes bytes(Build(kRecords));
  const std::vector<Walked> walked = Walk(&bytes, bytes.size());
  ASSERT_EQ(walked.size(), 3u);
  EXPECT_EQ(walked[0].name, u"kernel32.dll");
  EXPECT_FALSE(walked[0].unload);
  EXPECT_EQ(walked[0].functions, std::vector<std::string>{"CreateThread"});
  EXPECT_EQ(walked[0].ids, std::vector<uint32_t>{14});
  EXPECT_EQ(walked[0].addresses, std::vector<uint64_t>{0x140001000});
  EXPECT_EQ(walked[1].name, u"msimg32.dll");
  EXPECT_TRUE(walked[1].unload);
  EXPECT_EQ(walked[1].functions, std::vector<std::string>{"@"});
  EXPECT_EQ(walked[2].name, u"gdi32.dll");
  EXPECT_EQ(walked[2].functions,
            (std::vector<std::string>{"GdiDllInitialize", "GetStockObject"}));
  EXPECT_EQ(walked[2].ids, (std::vector<uint32_t>{15, 16}));
}

TEST(ChildPatchDescriptionViewTest, EveryTruncationStopsInsideTheBytes) {
  const std::vector<uint8_t> full = Build(kRecords);
  // A shorter readable size cuts the walk at the first record that does not fit; the
  // walk never yields a record that extends past the size.
  for (uint64_t size = 0; size < full.size(); ++size) {
    SCOPED_TRACE(size);
    // Only the first `size` bytes are copied, so what was cut off is not lying behind the buffer
    // as valid data.
    AlignedBytes bytes(std::vector<uint8_t>(full.begin(), full.begin() + size));
    const std::vector<Walked> walked = Walk(&bytes, size);
    // Even with a single byte missing, the last module's declared size is larger than the bytes
    // left, so at most the first two modules come out.
    EXPECT_LT(walked.size(), 3u);
  }
}

// Patches one field of a built description and walks it.
struct Spoil {
  const char* what;
  size_t offset;  // from the start of the description
  std::vector<uint8_t> value;
  size_t modules;  // how many modules are still walked
  size_t functions_of_first;
};

TEST(ChildPatchDescriptionViewTest, BrokenRecordsEndTheWalk) {
  // The description of kRecords: the module count, then kernel32.dll's header (26
  // bytes of fields, the 13-unit name, padding to 56) and its one function record,
  // then msimg32.dll's record.
  const std::vector<uint8_t> full = Build(kRecords);
  // Offsets of the first module, its function and the second module. The 12 is the length of both
  // "kernel32.dll" and "CreateThread", without the NUL.
  const size_t module0 = 8;
  const size_t function0 = module0 + ChildPatchModuleHeaderSize(12);
  const size_t module1 = function0 + ChildPatchFunctionRecordSize(12);
  // Writes the lowest byte first, the order in which the view loads its fields.
  auto u64 = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  auto u32 = [](uint32_t v) {
    std::vector<uint8_t> b(4);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  // A fault in a module record ends the whole walk, while one in a function record only empties
  // that module, so those rows still expect 3 modules. The size row gives 56 + 36 = 92, not a
  // multiple of 8. The name row overwrites the NUL and the two padding units after it, leaving no
  // terminator before the functions at byte 56.
  const Spoil cases[] = {
      {"module count above the limit", 0, u64(kMaxDescribedModules + 1), 0, 0},
      {"module count 1", 0, u64(1), 1, 1},
      {"module size not a multiple of 8", module0, u64(ChildPatchModuleHeaderSize(12) + 36), 0,
       0},
      {"module size beyond the bytes", module0, u64(1 << 20), 0, 0},
      {"function offset before the name", module0 + 8, u64(24), 0, 0},
      {"function offset beyond the record", module0 + 8, u64(4096), 0, 0},
      {"name without its NUL", module0 + 26 + 24, {'l', 0, 'l', 0, 'l', 0}, 0, 0},
      {"function kind 1", function0 + 8, u32(1), 3, 0},
      {"id outside the table", function0 + 12, u32(20), 3, 0},
      {"function record size 0", function0, u64(0), 3, 0},
      {"function count 0", module0 + 16, u64(0), 3, 0},
      {"second module size 0", module1, u64(0), 1, 1},
  };
  for (const Spoil& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the intact bytes, so faults do not add up.
    std::vector<uint8_t> spoiled = full;
    ASSERT_LE(c.offset + c.value.size(), spoiled.size());
    memcpy(spoiled.data() + c.offset, c.value.data(), c.value.size());
    AlignedBytes bytes(spoiled);
    const std::vector<Walked> walked = Walk(&bytes, bytes.size());
    EXPECT_EQ(walked.size(), c.modules);
    if (!walked.empty()) {
      EXPECT_EQ(walked[0].functions.size(), c.functions_of_first);
    }
  }
}

// Covers the constructor's refusals: a start 4 bytes off alignment, 7 bytes where the count alone
// needs 8, and a null pointer with a plausible size. The last line shows that the same bytes are
// accepted when passed properly.
TEST(ChildPatchDescriptionViewTest, MisalignedOrTinyBytesHoldNothing) {
  AlignedBytes bytes(Build(kRecords));
  EXPECT_EQ(ChildPatchDescriptionView(bytes.data() + 4, bytes.size() - 4).module_count(), 0u);
  EXPECT_EQ(ChildPatchDescriptionView(bytes.data(), 7).module_count(), 0u);
  EXPECT_EQ(ChildPatchDescriptionView(nullptr, 4096).module_count(), 0u);
  EXPECT_EQ(ChildPatchDescriptionView(bytes.data(), bytes.size()).module_count(), 3u);
}

}  // namespace
}  // namespace sandbox
