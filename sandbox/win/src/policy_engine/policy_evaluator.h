// Evaluation of policy opcode lists against the parameters of a request: the broker's
// EvaluateTag over its compiled rules, and the target's AskBrokerFromRules over the
// copy of those rules in its shared section.
//
//   const PolicyParameter params[] = {WideStringParameter(name, name_length),
//                                     UInt32Parameter(&access), UInt32Parameter(&open_only)};
//   if (EvaluateTag(rules, 4, ParameterSet{params, 3}, PortableStringComparer()) ==
//       PolicyAction::kAskBroker) { ... }
//
// A list is walked rule by rule. A rule's conditions are ANDed, except that a condition
// with the OR option is ORed with the next one ("a || b && c" groups as
// "a || (b && c)"): once a condition decides its rule, the rest of the rule is skipped
// up to its action. The first rule whose conditions hold gives its action. A condition
// that evaluates to an error (a parameter that is missing or of the wrong type, a
// match string too long) counts neither way. A list whose last condition held but
// that ends without an action is an error.
//
// Evaluation allocates nothing and calls nothing but the given comparer, so that a
// target can run it inside an intercepted system call before its libraries are ready.
// It is reentrant; the buffer is only read.
//
// A buffer that comes from outside (the target's copy, which shares memory with other
// code, or a copy handed to diagnostics) may hold anything. Evaluation never reads
// outside [buffer, buffer + buffer_size), whatever the bytes say:
//   - the buffer must be 8-byte aligned and the list's offset a multiple of 8 that
//     leaves room for the 8-byte count; every read of the buffer is an aligned 8-byte
//     load of a word that lies inside it (each is read once, then checked and used, so
//     a buffer that changes meanwhile cannot move a checked value);
//   - the count must not exceed the number of whole opcodes between the count and the
//     end of the buffer;
//   - a string opcode's string must start at an even offset inside the buffer, its
//     length must be at most 32,767 units, and all of it must lie inside the buffer;
//     the offset is added without wrapping (a distance past the end is an error);
//   - a condition's parameter index must be below the parameter count, and the
//     parameter must have the type the opcode needs;
//   - string positions never pass the end of the parameter that is compared (a context
//     position left by a longer parameter makes the match false);
//   - an unknown opcode id or an action value above 8 is an error;
//   - in the target's copy, the tag must be 1..14, the data size must not exceed the
//     copied size and the tag's offset must not exceed the data size.
// Broken bytes can change the answer (a condition that turns into an error is passed
// over like any erroring condition) but never make evaluation read outside the
// buffer. For a target the answer only decides whether to ask the broker, which
// evaluates its own rules again.
#ifndef SANDBOX_WIN_SRC_POLICY_ENGINE_POLICY_EVALUATOR_H_
#define SANDBOX_WIN_SRC_POLICY_ENGINE_POLICY_EVALUATOR_H_

#include <stdint.h>

#include "sandbox/win/src/policy_engine/case_insensitive_compare.h"
#include "sandbox/win/src/policy_engine/policy_opcodes.h"
#include "sandbox/win/src/policy_engine/policy_parameters.h"

namespace sandbox {

// One opcode list inside a buffer: its 8-byte count at `offset`, the opcodes after it.
struct OpcodeList {
  const uint8_t* buffer;
  uint64_t buffer_size;
  uint64_t offset;
};

// What string conditions have consumed so far within one rule.
struct MatchContext {
  uint64_t position = 0;  // characters of the string parameter consumed
  bool or_flag = false;   // the last opcode's OR option
};

enum class EvaluationStatus : uint32_t { kNoMatch, kMatch, kError };

struct EvaluationResult {
  EvaluationStatus status;
  PolicyAction action;  // with kMatch: the rule's action (3..8)
  uint64_t constant;    // with kMatch and kReturnConst: the rule's constant
};

// Evaluates the opcode at `opcode_offset` of `list.buffer` (bounds checked as above).
// Returns kTrue, kFalse, kError, or for an action opcode its action (and *constant).
// Without a context, string conditions are errors and options other than negate are
// not applied.
[[nodiscard]] PolicyAction EvaluateOpcode(const OpcodeList& list, uint64_t opcode_offset,
                                          const ParameterSet& params, MatchContext* context,
                                          const StringComparer& compare, uint64_t* constant);

// Walks the list as described at the top.
[[nodiscard]] EvaluationResult Evaluate(const OpcodeList& list, const ParameterSet& params,
                                        const StringComparer& compare);

// The broker's entry: the action of the tag's rules in the broker's compiled rules
// (entries hold addresses, see compiled_rules.h). kDeny when `compiled_rules` is null,
// the tag has no list, or nothing matches (or the evaluation is an error).
[[nodiscard]] PolicyAction EvaluateTag(const uint8_t* compiled_rules, uint32_t tag,
                                       const ParameterSet& params, const StringComparer& compare);

// The target's evaluation of its copy `rules_copy` (entries hold offsets;
// `copied_size` bytes are readable): the result of the tag's list, with the same
// checks as AskBrokerFromRules; kNoMatch when the copy, the tag or its list fails them.
[[nodiscard]] EvaluationResult EvaluateTargetRules(const uint8_t* rules_copy,
                                                   uint64_t copied_size, uint32_t tag,
                                                   const ParameterSet& params,
                                                   const StringComparer& compare);

// The target's entry: true when the tag's rules in the copy `rules_copy` (entries hold
// offsets; `copied_size` bytes are readable) match with kAskBroker. False when the copy
// is missing or shorter than its header, the tag is outside 1..14, its entry is 0, its
// offset lies beyond the data size or the data size beyond the copied size, or the
// rules do not ask the broker.
[[nodiscard]] bool AskBrokerFromRules(const uint8_t* rules_copy, uint64_t copied_size,
                                      uint32_t tag, const ParameterSet& params,
                                      const StringComparer& compare);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_ENGINE_POLICY_EVALUATOR_H_
