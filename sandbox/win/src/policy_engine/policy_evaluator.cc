// Evaluation of policy opcode lists. No allocation and no calls but the comparer: this
// runs inside a target's intercepted system calls.
#include "sandbox/win/src/policy_engine/policy_evaluator.h"

#include "sandbox/win/src/policy_engine/compiled_rules.h"

namespace sandbox {
namespace {

// An aligned 8-byte load that the compiler performs exactly once where it is written.
inline uint64_t LoadWord(const uint8_t* buffer, uint64_t offset) {
  // Volatile keeps the compiler from loading the word again later. Callers keep the result in a
  // local and both check and use that local.
  return *reinterpret_cast<const volatile uint64_t*>(buffer + offset);
}

// An error stays an error, and so does any action: only a true or false result can be inverted.
inline PolicyAction Negated(PolicyAction result) {
  if (result == PolicyAction::kTrue) return PolicyAction::kFalse;
  if (result == PolicyAction::kFalse) return PolicyAction::kTrue;
  return PolicyAction::kError;
}

inline PolicyAction FromBool(bool value) {
  return value ? PolicyAction::kTrue : PolicyAction::kFalse;
}

// A parameter of type 0 is a bug of the caller, not input: end the process at once.
// (A trap rather than a check: this code must not call into the logging.)
inline const PolicyParameter& CheckedParameter(const ParameterSet& params, uint8_t index) {
  // Callers compare the index with params.count first; this line does not.
  const PolicyParameter& p = params.parameters[index];
  if (p.type == ParameterType::kInvalid) __builtin_trap();
  return p;
}

// The 32-bit value is widened for both tests. An argument above 0xFFFFFFFF therefore equals no
// value, and its upper half has no effect on the AND.
PolicyAction EvaluateNumber(uint16_t id, const PolicyParameter& p, uint64_t argument) {
  if (p.type != ParameterType::kUInt32) return PolicyAction::kError;
  const uint32_t value = *static_cast<const uint32_t*>(p.value);
  if (id == static_cast<uint16_t>(OpcodeId::kNumberEquals)) return FromBool(value == argument);
  return FromBool((value & argument) != 0);
}

PolicyAction EvaluateString(const OpcodeList& list, uint64_t opcode_offset,
                            const PolicyParameter& p, MatchContext* context,
                            const StringComparer& compare) {
  if (!context) return PolicyAction::kError;
  if (p.type != ParameterType::kWideString) return PolicyAction::kError;
  // The four words are copied to locals before any check, so the checks and the comparison work on
  // the same values even if the buffer changes.
  const uint64_t distance = LoadWord(list.buffer, opcode_offset + 8);
  const uint64_t length = LoadWord(list.buffer, opcode_offset + 16);
  const uint64_t start = LoadWord(list.buffer, opcode_offset + 24);
  const uint64_t exact_end = LoadWord(list.buffer, opcode_offset + 32);

  // This must come before the subtraction, which would wrap if the position lay past the end. It
  // also makes an empty or fully consumed name false, even for a zero-length match string.
  if (context->position >= p.length) return PolicyAction::kFalse;
  const uint64_t remaining = p.length - context->position;
  // Tested before the length limit, so a match string of 40,000 units is false against a name of
  // 50 characters and an error only against one of at least 40,000.
  if (remaining < length) return PolicyAction::kFalse;
  // With the length capped here, doubling it below cannot overflow and narrowing it to 32 bits
  // loses nothing.
  if (length > kMaxMatchLength) return PolicyAction::kError;
  // The string must lie inside the buffer: opcode_offset < buffer_size holds already.
  if (distance > list.buffer_size - opcode_offset) return PolicyAction::kError;
  const uint64_t string_offset = opcode_offset + distance;
  if ((string_offset & 1) != 0) return PolicyAction::kError;
  // string_offset may equal buffer_size at this point, in which case only a zero length passes.
  if (length * sizeof(wchar_t) > list.buffer_size - string_offset) return PolicyAction::kError;

  const wchar_t* match = reinterpret_cast<const wchar_t*>(list.buffer + string_offset);
  const wchar_t* source = static_cast<const wchar_t*>(p.value) + context->position;
  const uint32_t n = static_cast<uint32_t>(length);
  if (start == kMatchScanForward) {
    // Takes the first occurrence. With 5 characters remaining and a length of 3, positions 0 to 2
    // are tried; a hit at 2 moves the context on by 5.
    for (uint64_t at = 0; at <= remaining - length; ++at) {
      if (compare.equal(compare.context, source + at, match, n)) {
        context->position += at + length;
        return PolicyAction::kTrue;
      }
    }
    return PolicyAction::kFalse;
  }
  uint64_t at = start;
  if (start == kMatchAtEnd) {
    // Compares the last characters of the name: with 12 remaining and a length of 4 the comparison
    // starts at 8, and a match consumes the whole name.
    at = remaining - length;
  } else {
    // Any 64-bit start can arrive here. Comparing it with the room left, rather than adding the
    // length first, avoids wrapping in the sums below.
    if (at > remaining - length) return PolicyAction::kFalse;
    if (exact_end == kMatchExactEnd && at + length != remaining) return PolicyAction::kFalse;
  }
  if (!compare.equal(compare.context, source + at, match, n)) return PolicyAction::kFalse;
  // Only a successful comparison moves the position. Negation is applied later by the caller, so a
  // negated condition that holds has consumed nothing.
  context->position += at + length;
  return PolicyAction::kTrue;
}

// `opcode_offset` + 40 <= buffer_size holds; `header` is the opcode's first word.
PolicyAction EvaluateLoaded(const OpcodeList& list, uint64_t opcode_offset, uint64_t header,
                            const ParameterSet& params, MatchContext* context,
                            const StringComparer& compare, uint64_t* constant) {
  const uint16_t id = HeaderId(header);
  const uint8_t parameter = HeaderParameter(header);
  const uint32_t options = HeaderOptions(header);
  PolicyAction result;
  switch (id) {
    case static_cast<uint16_t>(OpcodeId::kNumberEquals):
    case static_cast<uint16_t>(OpcodeId::kNumberAnd):
      // The index test has to precede CheckedParameter, which would otherwise read past the
      // parameter array.
      result = parameter < params.count
                   ? EvaluateNumber(id, CheckedParameter(params, parameter),
                                    LoadWord(list.buffer, opcode_offset + 8))
                   : PolicyAction::kError;
      break;
    case static_cast<uint16_t>(OpcodeId::kStringMatch):
      result = parameter < params.count
                   ? EvaluateString(list, opcode_offset, CheckedParameter(params, parameter),
                                    context, compare)
                   : PolicyAction::kError;
      break;
    case static_cast<uint16_t>(OpcodeId::kAction): {
      const uint64_t action = LoadWord(list.buffer, opcode_offset + 8);
      // Compared at full width: narrowed first, a word such as 0x100000003 would pass for action
      // 3.
      if (action > kLastPolicyAction) {
        result = PolicyAction::kError;
      } else {
        result = static_cast<PolicyAction>(action);
        *constant = LoadWord(list.buffer, opcode_offset + 16);
      }
      break;
    }
    default:
      result = PolicyAction::kError;
      break;
  }
  if (context) {
    // Clearing resets or_flag too, so the flag is set afterwards. Both steps also run when the
    // opcode gave an error.
    if (options & kPolicyClearContext) *context = MatchContext{};
    context->or_flag = (options & kPolicyOrWithNext) != 0;
  }
  if (options & kPolicyNegate) result = Negated(result);
  return result;
}

inline bool Aligned(const uint8_t* p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

constexpr EvaluationResult kEvaluationError{EvaluationStatus::kError, PolicyAction::kError, 0};

}  // namespace

PolicyAction EvaluateOpcode(const OpcodeList& list, uint64_t opcode_offset,
                            const ParameterSet& params, MatchContext* context,
                            const StringComparer& compare, uint64_t* constant) {
  // The size test comes before the subtraction, which would wrap for a buffer smaller than one
  // opcode.
  if (!list.buffer || !Aligned(list.buffer) || (opcode_offset & 7) != 0 ||
      list.buffer_size < kOpcodeSize || opcode_offset > list.buffer_size - kOpcodeSize) {
    return PolicyAction::kError;
  }
  uint64_t ignored = 0;
  return EvaluateLoaded(list, opcode_offset, LoadWord(list.buffer, opcode_offset), params,
                        context, compare, constant ? constant : &ignored);
}

EvaluationResult Evaluate(const OpcodeList& list, const ParameterSet& params,
                          const StringComparer& compare) {
  if (!list.buffer || !Aligned(list.buffer) || (list.offset & 7) != 0 ||
      list.buffer_size < sizeof(uint64_t) || list.offset > list.buffer_size - sizeof(uint64_t)) {
    return kEvaluationError;
  }
  const uint64_t count = LoadWord(list.buffer, list.offset);
  const uint64_t first = list.offset + sizeof(uint64_t);
  // Dividing the room avoids multiplying an unchecked count. With 128 bytes and the list at offset
  // 0, 120 bytes follow the count, so at most 3 opcodes are accepted.
  if (count > (list.buffer_size - first) / kOpcodeSize) return kEvaluationError;

  MatchContext context;
  bool skipping = false;
  bool last_true = false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = first + i * kOpcodeSize;
    const uint64_t header = LoadWord(list.buffer, at);
    // Skipped opcodes do not touch the context, so or_flag still tells why skipping began: set
    // means a true condition settled an OR, clear means a condition failed. In "a || b && c", a
    // true a jumps to the action and takes it, while a false b jumps over it. The reset gives the
    // next rule position 0.
    if (skipping) {
      if (HeaderId(header) != static_cast<uint16_t>(OpcodeId::kAction)) continue;
      const bool chain_satisfied = context.or_flag;
      context = MatchContext{};
      skipping = false;
      if (!chain_satisfied) continue;  // the rule failed; the next one starts after it
    }
    uint64_t constant = 0;
    const PolicyAction result =
        EvaluateLoaded(list, at, header, params, &context, compare, &constant);
    switch (result) {
      case PolicyAction::kTrue:
        last_true = true;
        if (context.or_flag) skipping = true;
        break;
      case PolicyAction::kFalse:
        last_true = false;
        if (!context.or_flag) skipping = true;
        break;
      // Leaves both last_true and skipping as they were, so the walk simply goes on to the next
      // opcode.
      case PolicyAction::kError:
        break;
      default:
        return EvaluationResult{EvaluationStatus::kMatch, result, constant};
    }
  }
  // A list holding one condition and no action ends here as an error if the condition held, and as
  // no match if it failed.
  if (last_true) return kEvaluationError;
  return EvaluationResult{EvaluationStatus::kNoMatch, PolicyAction::kFalse, 0};
}

PolicyAction EvaluateTag(const uint8_t* compiled_rules, uint32_t tag,
                         const ParameterSet& params, const StringComparer& compare) {
  if (!compiled_rules || tag >= kCompiledRulesTagCount || !Aligned(compiled_rules))
    return PolicyAction::kDeny;
  const uint64_t address = LoadWord(compiled_rules, uint64_t{tag} * 8);
  const uint64_t base = reinterpret_cast<uintptr_t>(compiled_rules);
  // Testing address < base first keeps the subtraction from wrapping. The offset only has to fall
  // inside the buffer here; Evaluate checks its alignment and the room for the count.
  if (address == 0 || address < base || address - base >= kCompiledRulesSize)
    return PolicyAction::kDeny;
  const EvaluationResult result =
      Evaluate(OpcodeList{compiled_rules, kCompiledRulesSize, address - base}, params, compare);
  return result.status == EvaluationStatus::kMatch ? result.action : PolicyAction::kDeny;
}

EvaluationResult EvaluateTargetRules(const uint8_t* rules_copy, uint64_t copied_size,
                                     uint32_t tag, const ParameterSet& params,
                                     const StringComparer& compare) {
  const EvaluationResult no_match{EvaluationStatus::kNoMatch, PolicyAction::kDeny, 0};
  // The size test covers the reads of the data size and the tag's entry below, and the alignment
  // test is what LoadWord needs.
  if (!rules_copy || copied_size < sizeof(CompiledRulesHeader) || !Aligned(rules_copy))
    return no_match;
  if (tag < 1 || tag >= kCompiledRulesTagCount) return no_match;
  const uint64_t data_size = LoadWord(rules_copy, offsetof(CompiledRulesHeader, data_size));
  if (data_size > copied_size) return no_match;
  const uint64_t offset = LoadWord(rules_copy, uint64_t{tag} * 8);
  if (offset == 0 || offset > data_size) return no_match;
  // The bound is the number of readable bytes, not data_size. An offset equal to data_size gets
  // this far, and Evaluate decides whether a count fits there.
  return Evaluate(OpcodeList{rules_copy, copied_size, offset}, params, compare);
}

bool AskBrokerFromRules(const uint8_t* rules_copy, uint64_t copied_size, uint32_t tag,
                        const ParameterSet& params, const StringComparer& compare) {
  const EvaluationResult result =
      EvaluateTargetRules(rules_copy, copied_size, tag, params, compare);
  return result.status == EvaluationStatus::kMatch && result.action == PolicyAction::kAskBroker;
}

}  // namespace sandbox
