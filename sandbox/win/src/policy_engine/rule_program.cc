// Building one rule's opcode program.
#include "sandbox/win/src/policy_engine/rule_program.h"

#include <string.h>

#include "base/logging.h"

namespace sandbox {

RuleProgram::RuleProgram(PolicyAction action, uint64_t constant)
    : buffer_(new uint8_t[kBufferSize]()), action_(action), constant_(constant) {}

bool RuleProgram::HasRoomFor(size_t string_bytes) const {
  return bottom_ - top_ >= kOpcodeSize + string_bytes;
}

void RuleProgram::Append(const PolicyOpcode& op) {
  memcpy(buffer_.get() + top_, &op, kOpcodeSize);
  top_ += kOpcodeSize;
  ++count_;
  memcpy(buffer_.get(), &count_, sizeof(count_));
}

std::wstring_view RuleProgram::OpcodeString(uint64_t i) const {
  const PolicyOpcode& op = opcode(i);
  const size_t at = kAreaOffset + i * kOpcodeSize + op.arguments[0];
  return std::wstring_view(reinterpret_cast<const wchar_t*>(buffer_.get() + at),
                           op.arguments[1]);
}

bool RuleProgram::MatchNumber(MatchSense sense, uint8_t parameter, uint32_t value,
                              NumberMatch match) {
  if (done_) {
    LOG(ERROR) << "policy rule: condition added to a finished rule";
    return false;
  }
  if (!HasRoomFor(0)) {
    LOG(ERROR) << "policy rule: no room for another opcode";
    return false;
  }
  Append(MakeNumberOpcode(match == NumberMatch::kAnd ? OpcodeId::kNumberAnd
                                                     : OpcodeId::kNumberEquals,
                          parameter, value, sense == MatchSense::kIsNot ? kPolicyNegate : 0));
  return true;
}

bool RuleProgram::AppendString(uint8_t parameter, std::wstring_view piece, uint64_t start,
                               uint64_t exact_end, uint32_t options) {
  const size_t bytes = piece.size() * sizeof(wchar_t);
  if (piece.size() > kMaxMatchLength || !HasRoomFor(bytes)) return false;
  bottom_ -= bytes;
  memcpy(buffer_.get() + bottom_, piece.data(), bytes);
  Append(MakeStringOpcode(parameter, bottom_ - top_, piece.size(), start, exact_end, options));
  return true;
}

bool RuleProgram::MatchString(MatchSense sense, uint8_t parameter, std::wstring_view pattern) {
  if (done_) {
    LOG(ERROR) << "policy rule: condition added to a finished rule";
    return false;
  }
  if (pattern.empty()) {
    LOG(ERROR) << "policy rule: empty pattern";
    return false;
  }
  if (pattern.find(L"**") != std::wstring_view::npos) {
    LOG(ERROR) << "policy rule: pattern with \"**\"";
    return false;
  }
  const bool negated = sense == MatchSense::kIsNot;
  const uint32_t closing = kPolicyClearContext | (negated ? kPolicyNegate : 0);
  // Undone on failure, so that a refused pattern leaves the rule as it was.
  const uint64_t saved_count = count_;
  const size_t saved_top = top_;
  const size_t saved_bottom = bottom_;
  auto undo = [&] {
    count_ = saved_count;
    top_ = saved_top;
    bottom_ = saved_bottom;
    memcpy(buffer_.get(), &count_, sizeof(count_));
    LOG(ERROR) << "policy rule: the pattern does not fit the rule";
    return false;
  };

  const size_t first_star = pattern.find(L'*');
  if (first_star == std::wstring_view::npos) {
    if (!AppendString(parameter, pattern, kMatchAtCurrent, kMatchExactEnd, closing))
      return undo();
    return true;
  }
  uint64_t emitted = 0;
  size_t piece_start = 0;
  for (bool first = true;; first = false) {
    const size_t star = pattern.find(L'*', piece_start);
    const bool last = star == std::wstring_view::npos;
    const std::wstring_view piece =
        pattern.substr(piece_start, last ? std::wstring_view::npos : star - piece_start);
    if (!piece.empty()) {
      const uint64_t start = first ? kMatchAtCurrent : last ? kMatchAtEnd : kMatchScanForward;
      const uint32_t options = last ? closing : negated ? kPolicyNegate | kPolicyOrWithNext : 0;
      if (!AppendString(parameter, piece, start, 0, options)) return undo();
      ++emitted;
    }
    if (last) break;
    piece_start = star + 1;
  }
  if (emitted == 0) {
    // The pattern is "*": true for every string, so a negated one is never true.
    if (negated) {
      LOG(ERROR) << "policy rule: negated \"*\" never matches";
      return false;
    }
    return true;
  }
  // A trailing star leaves the last emitted piece without the closing options.
  PolicyOpcode* last_op =
      reinterpret_cast<PolicyOpcode*>(buffer_.get() + top_ - kOpcodeSize);
  last_op->options = closing;
  return true;
}

bool RuleProgram::AppendAction() {
  if (done_) {
    LOG(ERROR) << "policy rule: action appended twice";
    return false;
  }
  if (!HasRoomFor(0)) {
    LOG(ERROR) << "policy rule: no room for the action";
    return false;
  }
  Append(MakeActionOpcode(action_, action_ == PolicyAction::kReturnConst ? constant_ : 0));
  done_ = true;
  return true;
}

}  // namespace sandbox
