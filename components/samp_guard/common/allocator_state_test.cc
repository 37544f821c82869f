// The allocator state's validity rules, slot arithmetic, metadata lookup and error
// classification.
#include "components/samp_guard/common/allocator_state.h"

#include <functional>
#include <vector>

#include "components/samp_guard/test/allocator_image.h"
#include "gtest/gtest.h"
#include "test/log_capture.h"

namespace samp_guard {
namespace {

using test::AllocatorImage;

// Must be page-aligned to pass the validity rules. The expected error text in LookUpMetadata
// spells out addresses derived from it (slot 1's page is 0x20003000), so changing it means
// changing those strings.
constexpr uint64_t kPool = 0x20000000;

// Builds a fresh state on each call. With the default four slots the pool is one guard page plus 4
// * 8192 bytes, so pool_end is 0x20009000.
AllocatorState ValidState(uint32_t slots = 4) {
  return AllocatorImage::Make(kPool, slots, 0x30000000, 0x31000000).state;
}

// Each row alters a valid state. Where a change would upset related fields, those are adjusted
// too, so that the rule under test does the rejecting.
TEST(AllocatorStateTest, ValidityRules) {
  struct Case {
    const char* name;
    std::function<void(AllocatorState*)> change;
    bool valid;
  } const kCases[] = {
      {"as made", [](AllocatorState*) {}, true},
      {"pool_begin not aligned", [](AllocatorState* s) { s->pool_begin += 8; }, false},
      {"pool_begin and end moved together unaligned",
       [](AllocatorState* s) {
         // All three addresses move by 8, so the pool's size and the distance to the first usable
         // page stay right and only the alignment is wrong.
         s->pool_begin += 8;
         s->pool_end += 8;
         s->first_usable_page += 8;
       },
       false},
      {"pool_end not aligned", [](AllocatorState* s) { s->pool_end += 8; }, false},
      {"pool one page short", [](AllocatorState* s) { s->pool_end -= 4096; }, false},
      {"pool one slot long", [](AllocatorState* s) { s->pool_end += 8192; }, false},
      {"pool_end below pool_begin", [](AllocatorState* s) { s->pool_end = s->pool_begin - 4096; },
       false},
      {"first usable page is pool_begin",
       [](AllocatorState* s) { s->first_usable_page = s->pool_begin; }, false},
      {"first usable page one page late",
       [](AllocatorState* s) { s->first_usable_page += 4096; }, false},
      {"no records", [](AllocatorState* s) { s->record_count = 0; }, false},
      {"more records than requested slots",
       [](AllocatorState* s) { s->record_count = s->slots_requested + 1; }, false},
      {"fewer records than slots", [](AllocatorState* s) { s->record_count = 1; }, true},
      {"no slots requested", [](AllocatorState* s) { s->slots_requested = 0; }, false},
      {"more requested than reserved",
       [](AllocatorState* s) { s->slots_requested = s->slots_reserved + 1; }, false},
      {"fewer requested than reserved",
       [](AllocatorState* s) {
         // record_count has to drop as well, because more records than requested slots is itself
         // invalid.
         s->slots_requested = 2;
         s->record_count = 2;
       },
       true},
      {"no slots reserved",
       [](AllocatorState* s) {
         // The pool shrinks to its leading guard page, 0 * 8192 + 4096 bytes, so its size agrees
         // with the slot count and is not what gets rejected.
         s->slots_reserved = 0;
         s->pool_end = s->pool_begin + 4096;
       },
       false},
      {"page size 8192", [](AllocatorState* s) { s->page_bytes = 8192; }, false},
      {"page size 0", [](AllocatorState* s) { s->page_bytes = 0; }, false},
      {"no record table", [](AllocatorState* s) { s->record_table = 0; }, false},
      {"no slot map", [](AllocatorState* s) { s->slot_record_table = 0; }, false},
      {"free addresses do not matter",
       [](AllocatorState* s) {
         s->double_free_at = 1;
         s->bad_free_at = 0xFFFFFFFFFFFFFFFFull;
       },
       true},
      // The limits: 32767 requested, 65534 reserved, 16384 records.
      {"largest allocator",
       [](AllocatorState* s) {
         // All three counts sit exactly on their limits. pool_end must follow slots_reserved, or
         // the size rule would reject the state.
         s->slots_reserved = 65534;
         s->slots_requested = 32767;
         s->record_count = 16384;
         s->pool_end = s->pool_begin + 65534ull * 8192 + 4096;
       },
       true},
      {"65535 slots reserved",
       [](AllocatorState* s) {
         s->slots_reserved = 65535;
         s->slots_requested = 32767;
         s->record_count = 16384;
         s->pool_end = s->pool_begin + 65535ull * 8192 + 4096;
       },
       false},
      {"32768 slots requested",
       [](AllocatorState* s) {
         // 32768 is still below the 65534 reserved, so only the limit on requested slots is
         // broken.
         s->slots_reserved = 65534;
         s->slots_requested = 32768;
         s->record_count = 16384;
         s->pool_end = s->pool_begin + 65534ull * 8192 + 4096;
       },
       false},
      {"16385 records",
       [](AllocatorState* s) {
         // 16385 records are fewer than the 32767 requested slots, which leaves the record limit
         // as the only broken rule.
         s->slots_reserved = 65534;
         s->slots_requested = 32767;
         s->record_count = 16385;
         s->pool_end = s->pool_begin + 65534ull * 8192 + 4096;
       },
       false},
      // A slot count whose region size wraps around 64 bits.
      {"huge slot count",
       [](AllocatorState* s) {
         // 2^61 slots of 8192 bytes make 2^74, which is 0 in 64-bit arithmetic, so the computed
         // region size is 4096 and matches the pool_end set below. The limit on slots has to catch
         // this count.
         s->slots_reserved = 0x2000000000000000ull;
         s->pool_end = s->pool_begin + 4096;
       },
       false},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    AllocatorState state = ValidState();
    test_case.change(&state);
    kestrel_test::LogCapture log;
    EXPECT_EQ(state.IsValid(), test_case.valid);
    // Only the first broken rule is logged, so a rejected state gives exactly one warning even if
    // the change breaks several rules.
    EXPECT_EQ(log.Count("allocator state invalid"), test_case.valid ? 0 : 1) << log.Text();
  }
}

// The border between two slots lies in the middle of the guard page between them: offset 6143 from
// the first usable page still belongs to slot 0, offset 6144 to slot 1. The last guard page has no
// slot after it, so its upper half is clamped to slot 3.
TEST(AllocatorStateTest, SlotForAddress) {
  const AllocatorState state = ValidState(4);
  const uint64_t first = state.first_usable_page;
  struct Case {
    const char* name;
    uint64_t address;
    uint16_t slot;
  } const kCases[] = {
      {"pool's leading guard page", kPool, 0},
      {"before the pool", kPool - 1, 0},
      {"first byte of slot 0", first, 0},
      {"last byte of slot 0's page", first + 4095, 0},
      {"first byte of the guard page after slot 0", first + 4096, 0},
      {"middle of that guard page, lower half", first + 4096 + 2047, 0},
      {"middle of that guard page, upper half", first + 4096 + 2048, 1},
      {"last byte of that guard page", first + 8191, 1},
      {"slot 2's page", first + 2 * 8192 + 100, 2},
      {"start of the last slot", state.pool_end - 8192, 3},
      {"last slot's page", state.pool_end - 8192 + 1, 3},
      {"last guard page, upper half", state.pool_end - 1, 3},
      {"after the pool", state.pool_end + 0x100000, 3},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(state.SlotForAddress(test_case.address), test_case.slot);
  }
}

// The rows pin the order of the checks as well as their results. An invalid free is reported even
// without an allocation trace, a missing allocation trace outranks a double free, and a
// deallocation trace outranks the position in a guard page. For a live allocation, the lower half
// of a guard page means overflow and the upper half underflow.
TEST(AllocatorStateTest, ErrorType) {
  const AllocatorState valid = ValidState(4);
  const uint64_t first = valid.first_usable_page;
  struct Case {
    const char* name;
    uint64_t address;
    bool alloc_trace;
    bool free_trace;
    // A 0 here or in bad_free_at means no such free was recorded, so the later checks decide.
    uint64_t double_free_at;
    uint64_t bad_free_at;
    ErrorType expected;
  } const kCases[] = {
      {"invalid free wins", first + 16, false, true, first, first + 16,
       ErrorType::kFreeInvalidAddress},
      {"no allocation trace", first + 4096, false, true, first, 0, ErrorType::kUnknown},
      {"double free", first + 0x100, true, true, first + 0x100, 0, ErrorType::kDoubleFree},
      {"freed", first + 0x100, true, true, 0, 0, ErrorType::kUseAfterFree},
      {"freed, address in a guard page", first + 4096, true, true, 0, 0,
       ErrorType::kUseAfterFree},
      {"before the first usable page", first - 1, true, false, 0, 0,
       ErrorType::kBufferUnderflow},
      {"in the last slot's page", valid.pool_end - 8192 + 1, true, false, 0, 0,
       ErrorType::kBufferOverflow},
      {"first byte of a guard page", first + 4096, true, false, 0, 0,
       ErrorType::kBufferOverflow},
      {"last byte of the lower half", first + 4096 + 2047, true, false, 0, 0,
       ErrorType::kBufferOverflow},
      {"first byte of the upper half", first + 4096 + 2048, true, false, 0, 0,
       ErrorType::kBufferUnderflow},
      {"last byte of a guard page", first + 8191, true, false, 0, 0,
       ErrorType::kBufferUnderflow},
      {"inside a live allocation", first + 0x100, true, false, 0, 0, ErrorType::kUnknown},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    AllocatorState state = valid;
    state.double_free_at = test_case.double_free_at;
    state.bad_free_at = test_case.bad_free_at;
    kestrel_test::LogCapture log;
    EXPECT_EQ(state.GetErrorType(test_case.address, test_case.alloc_trace, test_case.free_trace),
              test_case.expected);
    // The other kUnknown row, with no allocation trace, must not log this message. The expected
    // case is picked by its name, so renaming that row means changing this comparison.
    EXPECT_EQ(log.Count("Hit impossible error condition, likely caused by a racy use-after-free"),
              std::string(test_case.name) == "inside a live allocation" ? 1 : 0);
  }
}

// The rows stop the lookup at each step from address to slot to map entry to record. kNoMetadata
// must be recognised before the range check, since 0x4000 is also past the four records. A record
// counts only if its alloc_address lies in the slot looked up, so the row that uses record 2 moves
// that address into slot 1.
TEST(AllocatorStateTest, LookUpMetadata) {
  struct Case {
    const char* name;
    std::function<void(AllocatorImage*)> change;
    uint64_t slot1_offset;  // the address looked up, from slot 1's page
    MetadataLookup::Result result;
    uint32_t index;
    std::string error;
  };
  const AllocatorImage made = AllocatorImage::Make(kPool, 4, 0x30000000, 0x31000000);
  const uint64_t slot1 = made.SlotPage(1);
  const Case kCases[] = {
      {"found", [](AllocatorImage*) {}, 0x100, MetadataLookup::kFound, 1, ""},
      {"found from the guard page's lower half", [](AllocatorImage*) {}, 4096,
       MetadataLookup::kFound, 1, ""},
      {"other record", [](AllocatorImage* i) { i->slot_map[1] = 2; i->records[2].alloc_address = i->AllocAddress(1); },
       0x100, MetadataLookup::kFound, 2, ""},
      {"no metadata", [](AllocatorImage* i) { i->slot_map[1] = AllocatorState::kNoMetadata; },
       0x100, MetadataLookup::kMissingMetadata, 0, ""},
      {"index past the records", [](AllocatorImage* i) { i->slot_map[1] = 4; }, 0x100,
       MetadataLookup::kBadMetadataIndex, 0, "Bad metadata index 4 >= 4"},
      {"largest index", [](AllocatorImage* i) { i->slot_map[1] = 0xFFFF; }, 0x100,
       MetadataLookup::kBadMetadataIndex, 0, "Bad metadata index 65535 >= 4"},
      {"record of another slot", [](AllocatorImage* i) { i->slot_map[1] = 3; }, 0x100,
       MetadataLookup::kOutdatedMetadataIndex, 0,
       "Outdated metadata index 3: slot for 20007100 does not match 20003100"},
      // Only a state that escaped its rules has a slot beyond the map.
      {"slot beyond the map", [](AllocatorImage* i) { i->state.slots_reserved = 1; }, 0x100,
       MetadataLookup::kBadSlot, 0, "Bad slot index 1 >= 1"},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    AllocatorImage image = made;
    test_case.change(&image);
    // In the last row the pool bounds still describe four slots, so the address yields slot 1,
    // which is then refused against slots_reserved = 1.
    const MetadataLookup lookup =
        image.state.LookUpMetadata(slot1 + test_case.slot1_offset, image.slot_map, image.records);
    EXPECT_EQ(lookup.result, test_case.result);
    // The index has a meaning only for a found record, so it is not compared for other results.
    if (lookup.result == MetadataLookup::kFound) {
      EXPECT_EQ(lookup.index, test_case.index);
    }
    EXPECT_EQ(lookup.error, test_case.error);
  }
}

// The names are tied to the numeric values of ErrorType; 6 is the first value past the enum and
// gets the fallback text.
TEST(AllocatorStateTest, ErrorTypeNames) {
  EXPECT_STREQ(ErrorTypeName(0), "heap-use-after-free");
  EXPECT_STREQ(ErrorTypeName(1), "heap-buffer-underflow");
  EXPECT_STREQ(ErrorTypeName(2), "heap-buffer-overflow");
  EXPECT_STREQ(ErrorTypeName(3), "double-free");
  EXPECT_STREQ(ErrorTypeName(4), "unknown");
  EXPECT_STREQ(ErrorTypeName(5), "free-invalid-address");
  EXPECT_STREQ(ErrorTypeName(6), "unexpected error type");
}

}  // namespace
}  // namespace samp_guard
