// RuleProgram: one policy rule being written, as a small opcode program with its
// strings in one 4144-byte buffer.
//
//   RuleProgram rule(PolicyAction::kAskBroker);
//   if (!rule.MatchNumber(MatchSense::kIsNot, 1, 0x5FEDFF56, NumberMatch::kAnd) ||
//       !rule.MatchString(MatchSense::kIs, 0, L"\\??\\c:\\data\\*")) {
//     return false;
//   }
//   if (!builder.AddRule(4, std::move(rule))) return false;
//
// Buffer: an opcode count (8 bytes) followed by the 4096-byte area in which opcodes
// are placed from the front and their strings from the back (the remaining 40 bytes
// are slack). Conditions are ANDed in the order they are added, except where a
// negated string pattern makes an OR chain (see MatchString). The rule is finished
// when its action opcode is appended (AppendAction, or RuleBuilder::AddRule); after
// that it takes no more conditions.
//
// Not thread-safe; moves, does not copy.
#ifndef SANDBOX_WIN_SRC_POLICY_ENGINE_RULE_PROGRAM_H_
#define SANDBOX_WIN_SRC_POLICY_ENGINE_RULE_PROGRAM_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string_view>

#include "sandbox/win/src/policy_engine/policy_evaluator.h"
#include "sandbox/win/src/policy_engine/policy_opcodes.h"

namespace sandbox {

enum class MatchSense { kIs, kIsNot };
enum class NumberMatch { kEquals, kAnd };

class RuleProgram {
 public:
  static constexpr size_t kBufferSize = 4144;
  static constexpr size_t kAreaOffset = 8;
  static constexpr size_t kAreaSize = 4096;

  // `constant` is what PolicyAction::kReturnConst returns; other actions ignore it.
  explicit RuleProgram(PolicyAction action, uint64_t constant = 0);
  RuleProgram(RuleProgram&&) noexcept = default;
  RuleProgram& operator=(RuleProgram&&) noexcept = default;

  // Adds "parameter == value" (kEquals) or "(parameter & value) != 0" (kAnd), negated
  // for kIsNot. False when the rule is finished or its buffer is full.
  [[nodiscard]] bool MatchNumber(MatchSense sense, uint8_t parameter, uint32_t value,
                                 NumberMatch match);

  // Adds a case-insensitive match of the wide-string parameter against `pattern`, in
  // which "*" stands for any run of characters (every other character, "?" included,
  // matches itself). The pattern is split at its stars: a first piece must match at
  // the start, middle pieces are searched forward in order, a last piece must end the
  // parameter; a pattern without a star must match the whole parameter. A negated
  // match (kIsNot) is true when any of the pieces does not match: every piece but the
  // last is negated and ORed with the next.
  //
  // False (and the rule unchanged) for an empty pattern, a pattern with "**", a
  // negated "*" (which could never be true), a finished rule or a full buffer. A lone
  // "*" adds no opcode: it matches any parameter.
  [[nodiscard]] bool MatchString(MatchSense sense, uint8_t parameter, std::wstring_view pattern);

  // Appends the action opcode and finishes the rule. False when the buffer is full or
  // the rule is finished already.
  [[nodiscard]] bool AppendAction();

  bool done() const { return done_; }
  PolicyAction action() const { return action_; }
  uint64_t constant() const { return constant_; }
  uint64_t opcode_count() const { return count_; }
  // Opcode `i` (< opcode_count()). A string opcode's argument 0 is the distance from the
  // opcode to its string inside buffer().
  const PolicyOpcode& opcode(uint64_t i) const {
    return *reinterpret_cast<const PolicyOpcode*>(buffer_.get() + kAreaOffset + i * kOpcodeSize);
  }
  // The string of string opcode `i`.
  std::wstring_view OpcodeString(uint64_t i) const;

  // The whole buffer, as an opcode list at offset 0 that Evaluate and the renderer read.
  OpcodeList list() const { return OpcodeList{buffer_.get(), kBufferSize, 0}; }

 private:
  [[nodiscard]] bool HasRoomFor(size_t string_bytes) const;
  void Append(const PolicyOpcode& op);
  [[nodiscard]] bool AppendString(uint8_t parameter, std::wstring_view piece, uint64_t start,
                                  uint64_t exact_end, uint32_t options);

  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t count_ = 0;
  size_t top_ = kAreaOffset;                // first free byte after the opcodes
  size_t bottom_ = kAreaOffset + kAreaSize;  // lowest byte of the strings
  PolicyAction action_;
  uint64_t constant_;
  bool done_ = false;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_ENGINE_RULE_PROGRAM_H_
