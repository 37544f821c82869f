// Compiled rules from outside are hostile: a mutation campaign over the target's copy,
// evaluated inside a buffer fenced by inaccessible pages, so that any read outside
// the copy faults and fails the test.
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "base/scoped_generic.h"
#include "base/win/windows_include.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/policy_engine/case_insensitive_compare.h"
#include "sandbox/win/src/policy_engine/file_rules.h"
#include "sandbox/win/src/policy_engine/policy_evaluator.h"
#include "sandbox/win/src/policy_engine/rule_builder.h"
#include "sandbox/win/src/policy_engine/rule_rendering.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

// The page size of x86 and x64 Windows; protection can only be changed in whole pages.
constexpr size_t kPage = 4096;

struct VirtualMemoryTraits {
  static void* InvalidValue() { return nullptr; }
  // MEM_RELEASE needs size 0 and the exact address VirtualAlloc returned, which is why memory_
  // holds the start of the first fence and not begin().
  static void Free(void* p) { VirtualFree(p, 0, MEM_RELEASE); }
};
using ScopedVirtualMemory = ScopedGeneric<void*, VirtualMemoryTraits>;

// `usable` bytes (rounded up to whole pages) between two PAGE_NOACCESS pages. A buffer
// of n bytes placed at end() - n faults on the first byte read past it; one that fills
// the pages exactly faults on either side.
class FencedRegion {
 public:
  // For 5,000 usable bytes pages_ becomes 8,192, and 16,384 bytes are allocated with the two
  // fences.
  explicit FencedRegion(size_t usable) : pages_((usable + kPage - 1) / kPage * kPage) {
    memory_.reset(VirtualAlloc(nullptr, pages_ + 2 * kPage, MEM_RESERVE | MEM_COMMIT,
                               PAGE_READWRITE));
    if (!memory_) return;
    DWORD old;
    if (!VirtualProtect(base(), kPage, PAGE_NOACCESS, &old) ||
        !VirtualProtect(base() + kPage + pages_, kPage, PAGE_NOACCESS, &old)) {
      // Without both fences the region is given up, so ok() means that both are in place.
      memory_.reset();
    }
  }
  bool ok() const { return memory_.is_valid(); }
  // Page-aligned, and therefore also 8-byte aligned as evaluation requires.
  uint8_t* begin() { return base() + kPage; }
  uint8_t* end() { return base() + kPage + pages_; }

 private:
  uint8_t* base() { return static_cast<uint8_t*>(memory_.get()); }
  size_t pages_;
  ScopedVirtualMemory memory_;
};

// The fence is what makes the campaign meaningful: reads just outside it must fault.
KESTREL_CHILD_MAIN(ReadPastFence) {
  FencedRegion region(kPage);
  if (!region.ok()) return 1;
  // The return below is reached only if the fence did not fault. Volatile makes sure the byte is
  // really read.
  const volatile uint8_t* p = args.at(0) == L"before" ? region.begin() - 1 : region.end();
  return *p;
}

TEST(FencedRegionTest, ReadsOutsideFault) {
  for (const wchar_t* side : {L"before", L"after"}) {
    SCOPED_TRACE(testing::Message() << (side[0] == L'b' ? "before" : "after"));
    // The fault ends the process it happens in, so the read is made in a child and judged by its
    // exit code.
    auto child = kestrel_test::SpawnChild("ReadPastFence", {side});
    ASSERT_TRUE(child);
    // The exit code of an unhandled access violation. A region that could not be set up gives 1
    // instead.
    EXPECT_EQ(child->WaitForExit(30000), 0xC0000005u);
  }
}

// A parameter of type 0 is the caller's bug: evaluation ends the process at once.
KESTREL_CHILD_MAIN(EvaluateInvalidParameter) {
  // One condition on parameter 0, then the action. Exit code 1 means the rule could not be built
  // and 2 that Evaluate returned, so neither can be mistaken for the trap.
  RuleProgram rule(PolicyAction::kAskBroker);
  if (!rule.MatchNumber(MatchSense::kIs, 0, 1, NumberMatch::kEquals) || !rule.AppendAction())
    return 1;
  const PolicyParameter params[] = {PolicyParameter{ParameterType::kInvalid, nullptr, 0}};
  (void)Evaluate(rule.list(), ParameterSet{params, 1}, PortableStringComparer());
  return 2;
}

TEST(PolicyEvaluatorFatalTest, InvalidParameterTypeEndsTheProcess) {
  auto child = kestrel_test::SpawnChild("EvaluateInvalidParameter", {});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(30000), 0xC000001Du);  // STATUS_ILLEGAL_INSTRUCTION
}

// The rule set that is mutated: every opcode form, several tags.
void BuildRules(CompiledRulesBuffer* rules) {
  // The ASSERT macros return from the enclosing function, which must be void, so the result goes
  // out through a pointer.
  RuleBuilder builder(rules);
  ASSERT_TRUE(AddFileRule(builder, FileSemantics::kAllowReadonly, L"c:\\fonts\\*"));
  ASSERT_TRUE(AddFileRule(builder, FileSemantics::kAllowAny, L"c:\\temp\\*.log"));
  ASSERT_TRUE(AddFileRule(builder, FileSemantics::kAllowAny, L"\\??\\pipe\\quasar*"));
  // The four file patterns put several rules into the same lists, so a failed rule is followed by
  // another one. The pipe pattern adds nothing to tag 7.
  ASSERT_TRUE(AddFileRule(builder, FileSemantics::kAllowAny, L"*\\cache\\*\\data_?"));
  RuleProgram negated(PolicyAction::kAskBroker);
  ASSERT_TRUE(negated.MatchString(MatchSense::kIsNot, 0, L"a*b*c"));
  ASSERT_TRUE(builder.AddRule(1, std::move(negated)));
  RuleProgram constant(PolicyAction::kReturnConst, 0x55);
  ASSERT_TRUE(constant.MatchNumber(MatchSense::kIs, 1, 3, NumberMatch::kEquals));
  ASSERT_TRUE(builder.AddRule(8, std::move(constant)));
  // These rules have no condition. With them, lists exist for tags 1, 3 to 8, 10 to 12 and 14,
  // eleven in all.
  for (uint32_t tag : {10u, 11u, 12u})
    ASSERT_TRUE(builder.AddRule(tag, RuleProgram(PolicyAction::kFakeSuccess)));
  RuleProgram scan(PolicyAction::kAskBroker);
  ASSERT_TRUE(scan.MatchNumber(MatchSense::kIsNot, 2, 0x10, NumberMatch::kAnd));
  ASSERT_TRUE(scan.MatchString(MatchSense::kIs, 0, L"*mid*"));
  // 14 is the highest tag the target's entry accepts.
  ASSERT_TRUE(builder.AddRule(14, std::move(scan)));
  ASSERT_TRUE(builder.Compile());
}

// memcpy allows any alignment, which the shortened copies need because they may start at an odd
// address.
uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
void Store64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// The requests every mutated copy is evaluated with.
struct ParameterSets {
  // The parameters point into this object's strings and numbers, so it must stay where it was
  // built. The members' initialisers run before this body, so the strings already exist when their
  // addresses are taken.
  ParameterSets() {
    for (int i = 0; i < 5; ++i) read_[i] = 0x80100080;
    one_ = 1;
    all_ = 0xFFFFFFFF;
    // In order: an ordinary read-only open, a long name with all access bits set, an empty name, a
    // set with the access and open-only parameters missing, and one with the name and a number
    // swapped. The last two drive the paths for a missing parameter and a wrong type.
    sets_ = {
        {{WideStringParameter(fonts_.data(), fonts_.size()), UInt32Parameter(&read_[0]),
          UInt32Parameter(&one_)},
         3},
        {{WideStringParameter(long_.data(), long_.size()), UInt32Parameter(&all_),
          UInt32Parameter(&read_[1])},
         3},
        {{WideStringParameter(L"", 0), UInt32Parameter(&one_), UInt32Parameter(&one_)}, 3},
        {{WideStringParameter(temp_.data(), temp_.size())}, 1},
        {{UInt32Parameter(&one_), WideStringParameter(temp_.data(), temp_.size()),
          UInt32Parameter(&all_)},
         3},
    };
  }
  struct Set {
    PolicyParameter p[3];
    uint64_t count;
  };
  ParameterSet Get(size_t i) const { return ParameterSet{sets_[i].p, sets_[i].count}; }
  size_t size() const { return sets_.size(); }

  std::wstring fonts_ = L"\\??\\c:\\fonts\\arial.ttf";
  std::wstring temp_ = L"\\??\\c:\\temp\\x\\cache\\1\\data_?";
  // "mid" starts at position 1,500, so the scanning rule of tag 14 has to pass over 1,500
  // positions before it matches. The third parameter of this set, 0x80100080, has no bit in common
  // with 0x10, so the negated condition before it holds.
  std::wstring long_ = std::wstring(1500, L'x') + L"mid" + std::wstring(500, L'x');
  uint32_t read_[5];
  uint32_t one_;
  uint32_t all_;
  std::vector<Set> sets_;
};

enum Kind {
  kEntry,
  kDataSize,
  kCount,
  kStringOffset,
  kStringLength,
  kOpcodeIdValue,
  kParameterAndOptions,
  kStartAndEnd,
  kActionValue,
  kRandomBytes,
  kRandomListBytes,
  kCopiedSize,
  // Must stay last: it is the number of kinds, and the campaign takes the mutation number modulo
  // it.
  kKinds
};

TEST(PolicyEvaluatorHostileTest, MutatedTargetCopies) {
  CompiledRulesBuffer broker_rules;
  BuildRules(&broker_rules);
  std::vector<uint8_t> pristine(kCompiledRulesSize);
  // The broker's entries are addresses. The copy holds offsets instead, so it can be moved to any
  // place and still be evaluated.
  ASSERT_TRUE(MakeTargetCopyOfCompiledRules(broker_rules.data(), pristine.data(), pristine.size()));

  // Where the lists and their opcodes are in the pristine copy.
  struct ListInfo {
    uint32_t tag;
    uint64_t offset;
    uint64_t count;
  };
  std::vector<ListInfo> lists;
  std::vector<uint64_t> string_opcodes;  // offsets
  std::vector<uint64_t> all_opcodes;
  // Positions are collected once, from the pristine copy. They stay valid because each mutation
  // begins by restoring that copy.
  for (uint32_t tag = 0; tag < kCompiledRulesTagCount; ++tag) {
    const uint64_t offset = Load64(&pristine[tag * 8]);
    if (!offset) continue;
    const uint64_t count = Load64(&pristine[offset]);
    lists.push_back({tag, offset, count});
    for (uint64_t i = 0; i < count; ++i) {
      // Opcodes follow the 8-byte count: the third one of a list lies at offset + 8 + 2 *
      // kOpcodeSize.
      const uint64_t at = offset + 8 + i * kOpcodeSize;
      all_opcodes.push_back(at);
      uint16_t id;
      // The opcode id is the low two bytes of the header word.
      memcpy(&id, &pristine[at], 2);
      if (id == static_cast<uint16_t>(OpcodeId::kStringMatch)) string_opcodes.push_back(at);
    }
  }
  // Enough lists and string opcodes to choose from; an empty vector would also make below() divide
  // by zero.
  ASSERT_GE(lists.size(), 10u);
  ASSERT_GE(string_opcodes.size(), 20u);

  FencedRegion region(kCompiledRulesSize);
  ASSERT_TRUE(region.ok());
  const ParameterSets sets;
  const StringComparer compare = PortableStringComparer();

  // The untouched copy answers as the broker's own rules do.
  memcpy(region.begin(), pristine.data(), kCompiledRulesSize);
  int asks = 0;
  // Runs one past the last tag on purpose. The entry for that tag would be the word at byte 120,
  // which is the data size and not a list.
  for (uint32_t tag = 0; tag <= kCompiledRulesTagCount; ++tag) {
    for (size_t s = 0; s < sets.size(); ++s) {
      SCOPED_TRACE(testing::Message() << "tag " << tag << " set " << s);
      const bool ask = AskBrokerFromRules(region.begin(), kCompiledRulesSize, tag, sets.Get(s), compare);
      // Tag 0 is refused by the target's entry but not by EvaluateTag, so the broker is not
      // consulted for it.
      const bool broker_asks = tag >= 1 && EvaluateTag(broker_rules.data(), tag, sets.Get(s), compare) ==
                                               PolicyAction::kAskBroker;
      EXPECT_EQ(ask, broker_asks);
      asks += ask;
    }
  }
  // Keeps the comparison above from passing merely because both sides refuse everything.
  EXPECT_GT(asks, 5);

  // A long name for the string checks of single opcodes: longer than any valid length.
  const std::wstring longest(33000, L'q');
  const PolicyParameter long_params[] = {WideStringParameter(longest.data(), longest.size())};

  // A fixed seed makes every run produce the same mutations, so a failing mutation number can be
  // reproduced.
  std::mt19937_64 random(0x5EED5EED);
  auto below = [&](uint64_t n) { return random() % n; };
  // Favours values at which a bounds check can go wrong: just above or below a limit, near the top
  // of 64 bits where additions wrap, and single bits. The subtraction may itself wrap, which only
  // yields another very large value.
  auto interesting = [&](uint64_t around) -> uint64_t {
    switch (below(6)) {
      case 0: return random();
      case 1: return around + below(64);
      case 2: return around - below(64);
      case 3: return ~uint64_t{0} - below(16);
      case 4: return uint64_t{1} << below(64);
      default: return below(2 * kCompiledRulesSize);
    }
  };

  // With 12 kinds, each one gets 2,000 mutations.
  constexpr int kMutations = 24000;
  int per_kind[kKinds] = {};
  int answers[2] = {};
  for (int m = 0; m < kMutations; ++m) {
    const Kind kind = static_cast<Kind>(m % kKinds);
    ++per_kind[kind];
    SCOPED_TRACE(testing::Message() << "mutation " << m << " kind " << kind);
    uint64_t size = kCompiledRulesSize;
    uint8_t* copy = region.begin();
    memcpy(copy, pristine.data(), kCompiledRulesSize);
    const ListInfo& list = lists[below(lists.size())];
    const uint64_t opcode = all_opcodes[below(all_opcodes.size())];
    const uint64_t string_opcode = string_opcodes[below(string_opcodes.size())];
    // What evaluation must conclude, where the mutation decides it.
    bool expect_no_ask_for_list = false;
    bool expect_no_ask_at_all = false;
    bool expect_list_error = false;
    bool check_string = false;
    bool expect_opcode_error = false;
    switch (kind) {
      case kEntry: {
        const uint64_t value = interesting(kCompiledRulesDataSize);
        Store64(copy + list.tag * 8, value);
        // An offset equal to the data size is not refused by the entry check, so nothing is
        // predicted for it.
        expect_no_ask_for_list = value == 0 || value > kCompiledRulesDataSize;
        break;
      }
      case kDataSize: {
        const uint64_t value = interesting(kCompiledRulesSize);
        Store64(copy + 120, value);
        // A data size above the copied size disables every tag. A smaller one only disables the
        // lists that start beyond it, and of those just the chosen list is checked.
        expect_no_ask_at_all = value > size;
        expect_no_ask_for_list = list.offset > value;
        break;
      }
      case kCount: {
        // The same bound Evaluate computes. Half of the draws lie between room and room + 3, so
        // both the last accepted count and the first refused one come up often.
        const uint64_t room = (size - list.offset - 8) / kOpcodeSize;
        const uint64_t value = below(2) ? room + below(4) : interesting(room);
        Store64(copy + list.offset, value);
        expect_list_error = value > room;
        expect_no_ask_for_list = expect_list_error;
        break;
      }
      case kStringOffset:
        // Centred on the distance from this opcode to the end of the buffer, where a string stops
        // being inside.
        Store64(copy + string_opcode + 8, interesting(size - string_opcode));
        check_string = true;
        break;
      case kStringLength:
        // Two draws in three take the largest length that still fits, or one unit less or more;
        // the rest centre on the length limit.
        Store64(copy + string_opcode + 16,
                below(3) ? (size - string_opcode - Load64(copy + string_opcode + 8)) / 2 +
                               below(3) - 1
                         : interesting(kMaxMatchLength));
        check_string = true;
        break;
      case kOpcodeIdValue: {
        // Gives 4 to 0xFFFF, clear of the ids in use, and the sum cannot overflow 16 bits.
        uint16_t id = static_cast<uint16_t>(4 + below(0xFFFC));
        memcpy(copy + opcode, &id, 2);
        expect_opcode_error = true;
        break;
      }
      case kParameterAndOptions:
        // Byte 3 of the header is the parameter index. The store below replaces the options in the
        // upper half and keeps the index just written.
        copy[opcode + 3] = static_cast<uint8_t>(random());
        Store64(copy + opcode, (Load64(copy + opcode) & 0xFFFFFFFF) | (random() << 32));
        break;
      case kStartAndEnd:
        Store64(copy + string_opcode + 24, interesting(0xFFFFF));
        Store64(copy + string_opcode + 32, below(3));
        break;
      case kActionValue:
        // The word at +8 is the action only in action opcodes. In the others the same write
        // changes the number argument or the string distance.
        Store64(copy + opcode + 8, interesting(8));
        break;
      case kRandomBytes:
        for (uint64_t i = 0, n = 1 + below(16); i < n; ++i)
          copy[below(size)] = static_cast<uint8_t>(random());
        break;
      case kRandomListBytes:
        // Confined to the count and opcodes of one list, where a changed byte is far more likely
        // to affect evaluation than one anywhere in the copy.
        for (uint64_t i = 0, n = 1 + below(8); i < n; ++i)
          copy[list.offset + below(8 + list.count * kOpcodeSize)] = static_cast<uint8_t>(random());
        break;
      case kCopiedSize: {
        // A shorter copy, placed to end at the fence. Odd sizes and unaligned ends
        // included: an unaligned copy is refused as a whole.
        size = below(4) ? below(kCompiledRulesSize / 8) * 8 : below(kCompiledRulesSize);
        // Ending the copy at the fence makes the first byte read beyond it fault.
        copy = region.end() - size;
        memmove(copy, pristine.data(), size);
        // 128 bytes is the header: 15 entries of 8 bytes and the data size at byte 120.
        expect_no_ask_at_all = size < 128 || Load64(pristine.data() + 120) > size;
        break;
      }
      case kKinds:
        break;
    }

    for (uint32_t tag = 0; tag <= kCompiledRulesTagCount + 1; ++tag) {
      for (size_t s = 0; s < sets.size(); ++s) {
        const bool ask = AskBrokerFromRules(copy, size, tag, sets.Get(s), compare);
        ++answers[ask];
        // Only a wrong request to the broker is a failure. For the other outcomes the check is
        // that no read faulted.
        if (ask && (expect_no_ask_at_all || (expect_no_ask_for_list && tag == list.tag))) {
          ADD_FAILURE() << "asked the broker for tag " << tag << " with set " << s;
        }
      }
    }
    // The lists themselves, wherever the entries now point, through Evaluate and the
    // diagnostics rendering.
    if (size >= 128) {
      // The test reads the entries itself here, hence the 128-byte condition. Calling Evaluate
      // directly skips the tag and data-size checks, so its own checks must cope with any offset.
      for (const ListInfo& l : lists) {
        const OpcodeList view{copy, size, Load64(copy + l.tag * 8)};
        for (size_t s = 0; s < sets.size(); ++s) {
          const EvaluationResult r = Evaluate(view, sets.Get(s), compare);
          if (expect_list_error && l.tag == list.tag) {
            EXPECT_EQ(r.status, EvaluationStatus::kError);
          }
          if (r.status == EvaluationStatus::kMatch) {
            // Matches carry only actions 3 to 8; true, false and error results must not come out
            // as a match.
            EXPECT_GE(static_cast<uint32_t>(r.action), 3u);
            EXPECT_LE(static_cast<uint32_t>(r.action), kLastPolicyAction);
          }
        }
        (void)RenderRules(view);
      }
    }
    if (check_string) {
      // The string of this opcode must lie inside the copy (or be at most 32,767 long
      // and fit the name) or evaluation reports an error.
      const uint64_t distance = Load64(copy + string_opcode + 8);
      const uint64_t length = Load64(copy + string_opcode + 16);
      // The distance test comes first so that the later subtractions cannot wrap. The doubled
      // length could wrap, but the condition below admits only lengths up to 33,000.
      const bool inside = distance <= size - string_opcode &&
                          ((string_opcode + distance) & 1) == 0 &&
                          length * 2 <= size - (string_opcode + distance);
      const uint8_t parameter = copy[string_opcode + 3];
      // A longer match string would be false before its position is looked at, so it could not
      // show whether the bounds are checked.
      if (parameter == 0 && length <= longest.size()) {
        MatchContext context;
        const PolicyAction r =
            EvaluateOpcode(OpcodeList{copy, size, 0}, string_opcode, ParameterSet{long_params, 1},
                           &context, compare, nullptr);
        // Checked in both directions: a string outside the copy must be an error, and one inside
        // it must not be.
        EXPECT_EQ(r == PolicyAction::kError, length > kMaxMatchLength || !inside)
            << "distance " << distance << " length " << length;
      }
    }
    if (expect_opcode_error) {
      MatchContext context;
      for (size_t s = 0; s < sets.size(); ++s) {
        // An unknown id is an error with every parameter set, whatever the other bytes of the
        // opcode hold.
        EXPECT_EQ(EvaluateOpcode(OpcodeList{copy, size, 0}, opcode, sets.Get(s), &context, compare,
                                 nullptr),
                  PolicyAction::kError);
      }
    }
    // Stops at the first failing mutation, so the trace names it and later ones do not bury it.
    if (testing::Test::HasFailure()) break;
  }
  for (int k = 0; k < kKinds; ++k) EXPECT_GT(per_kind[k], 1000) << "kind " << k;
  // Mutated copies still ask the broker now and then: the campaign reaches evaluation.
  EXPECT_GT(answers[1], kMutations);
  EXPECT_GT(answers[0], kMutations);
}

// Unaligned buffers and list offsets are refused before anything is read.
TEST(PolicyEvaluatorHostileTest, MisalignedInput) {
  FencedRegion region(kCompiledRulesSize);
  ASSERT_TRUE(region.ok());
  CompiledRulesBuffer broker_rules;
  BuildRules(&broker_rules);
  ASSERT_TRUE(MakeTargetCopyOfCompiledRules(broker_rules.data(), region.begin(), kCompiledRulesSize));
  const ParameterSets sets;
  // The copy's entry is already an offset and can go into OpcodeList as it is. Set 0 matches the
  // read-only fonts rule in this list, which gives the aligned case its match.
  const uint64_t open_list = Load64(region.begin() + kFileOpenTag * 8);
  struct Case {
    const char* name;
    const uint8_t* buffer;
    uint64_t size;
    uint64_t offset;
    EvaluationStatus expected;
  };
  // The 8-byte buffer has room for a count but for no opcode, so a count of 1 is refused. An
  // offset equal to the buffer size leaves no room even for the count.
  const Case kCases[] = {
      {"aligned", region.begin(), kCompiledRulesSize, open_list, EvaluationStatus::kMatch},
      {"offset not a multiple of 8", region.begin(), kCompiledRulesSize, open_list + 4,
       EvaluationStatus::kError},
      {"unaligned buffer", region.begin() + 1, kCompiledRulesSize - 1, open_list,
       EvaluationStatus::kError},
      {"count at the very end", region.end() - 8, 8, 0, EvaluationStatus::kError},
      {"buffer shorter than a count", region.end() - 4, 4, 0, EvaluationStatus::kError},
      {"offset beyond the buffer", region.begin(), kCompiledRulesSize, kCompiledRulesSize,
       EvaluationStatus::kError},
  };
  // The count at the very end is a non-zero value that must not be walked.
  Store64(region.end() - 8, 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The buffers placed at the end of the region touch the fence, so walking past them would
    // fault and not just give a wrong status.
    EXPECT_EQ(Evaluate(OpcodeList{c.buffer, c.size, c.offset}, sets.Get(0), PortableStringComparer())
                  .status,
              c.expected);
  }
  // The target's entry must refuse the unaligned copy as well, before it loads the data size from
  // it.
  EXPECT_FALSE(AskBrokerFromRules(region.begin() + 1, kCompiledRulesSize - 1, kFileOpenTag,
                                  sets.Get(0), PortableStringComparer()));
}

}  // namespace
}  // namespace sandbox
