// Text form of policy rules for the diagnostics.
#include "sandbox/win/src/policy_engine/rule_rendering.h"

#include <string.h>

#include <string_view>

#include "absl/strings/str_format.h"
#include "base/strings/utf_convert.h"

namespace sandbox {
namespace {

const char* MatchKind(const PolicyOpcode& op) {
  const uint64_t start = op.arguments[2];
  if (start == kMatchScanForward) return "scan";
  if (start == kMatchAtEnd) return "ends";
  if (start == kMatchAtCurrent) return op.arguments[3] == kMatchExactEnd ? "exact" : "prefix";
  return "unknown";
}

// The condition text of `op` at `at`, or "Unknown".
std::string RenderCondition(const OpcodeList& list, uint64_t at, const PolicyOpcode& op) {
  std::string text;
  switch (op.id) {
    case static_cast<uint16_t>(OpcodeId::kNumberEquals):
      text = absl::StrFormat("p[%d] == %x", op.parameter, op.arguments[0]);
      break;
    case static_cast<uint16_t>(OpcodeId::kNumberAnd):
      text = absl::StrFormat("p[%d] & %x", op.parameter, op.arguments[0]);
      break;
    case static_cast<uint16_t>(OpcodeId::kStringMatch): {
      const uint64_t distance = op.arguments[0];
      const uint64_t length = op.arguments[1];
      if (distance > list.buffer_size - at || length > kMaxMatchLength ||
          ((at + distance) & 1) != 0 || length * 2 > list.buffer_size - (at + distance)) {
        return "Unknown";
      }
      std::wstring match(length, L'\0');
      memcpy(match.data(), list.buffer + at + distance, length * sizeof(wchar_t));
      text = absl::StrFormat("%s(p[%d], '%s')", MatchKind(op), op.parameter, WideToUTF8(match));
      break;
    }
    default:
      return "Unknown";
  }
  if (op.options & kPolicyNegate) text = "!(" + text + ")";
  return text;
}

}  // namespace

std::vector<std::string> RenderRules(const OpcodeList& list) {
  std::vector<std::string> rules;
  if (!list.buffer || list.buffer_size < sizeof(uint64_t) ||
      list.offset > list.buffer_size - sizeof(uint64_t)) {
    return rules;
  }
  uint64_t count;
  memcpy(&count, list.buffer + list.offset, sizeof(count));
  const uint64_t first = list.offset + sizeof(uint64_t);
  if (count > (list.buffer_size - first) / kOpcodeSize) return rules;

  std::string rule;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = first + i * kOpcodeSize;
    PolicyOpcode op;
    memcpy(&op, list.buffer + at, sizeof(op));
    if (op.id == static_cast<uint16_t>(OpcodeId::kAction)) {
      const char* name = op.arguments[0] <= kLastPolicyAction
                             ? PolicyActionName(static_cast<uint32_t>(op.arguments[0]))
                             : "Unknown";
      rule += " -> ";
      rule += name;
      if (op.arguments[0] == static_cast<uint64_t>(PolicyAction::kReturnConst))
        rule += absl::StrFormat(" %016X", op.arguments[1]);
      rules.push_back(std::move(rule));
      rule.clear();
      continue;
    }
    rule += RenderCondition(list, at, op);
    if (i + 1 < count) {
      uint16_t next_id;
      memcpy(&next_id, list.buffer + at + kOpcodeSize, sizeof(next_id));
      if (next_id != static_cast<uint16_t>(OpcodeId::kAction))
        rule += (op.options & kPolicyOrWithNext) ? " || " : " && ";
    }
  }
  if (!rule.empty()) rules.push_back(std::move(rule));
  return rules;
}

}  // namespace sandbox
