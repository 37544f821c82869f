// Rendering of policy rules as text for the policy diagnostics: one string per rule.
//
//   !(p[1] & 5fedff56) && p[2] == 1 && prefix(p[0], '\??\c:\fonts\') -> askBroker
//
// Conditions: "p[i] == x" and "p[i] & x" (hex), "exact", "prefix", "scan", "ends" or
// "unknown" followed by "(p[i], 'string')"; negated ones are wrapped in "!(...)";
// " || " follows a condition with the OR option and " && " any other one before the
// next condition; an action appends " -> " and its name (and for returnConst the
// constant as 16 upper-case hex digits) and ends the rule. An unknown opcode renders
// "Unknown". Conditions after the last action form one more string.
#ifndef SANDBOX_WIN_SRC_POLICY_ENGINE_RULE_RENDERING_H_
#define SANDBOX_WIN_SRC_POLICY_ENGINE_RULE_RENDERING_H_

#include <string>
#include <vector>

#include "sandbox/win/src/policy_engine/policy_evaluator.h"
#include "sandbox/win/src/policy_engine/policy_opcodes.h"

namespace sandbox {

// Renders every rule of `list`, reading it with the bounds checks of evaluation (an
// opcode whose string lies outside the buffer renders "Unknown"; a count that does not
// fit gives no rules). Strings are UTF-8.
std::vector<std::string> RenderRules(const OpcodeList& list);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_ENGINE_RULE_RENDERING_H_
