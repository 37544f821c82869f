// The opcode record of the policy engine, its option bits and the actions that rules
// yield.
//
// Every rule is a short program of fixed-size opcodes: conditions on the numbered
// parameters of a forwarded request (number equals, number AND, wide-string match)
// followed by one action opcode. The same 40-byte record is the unit of a rule's own
// buffer (RuleProgram) and of the compiled rules that are copied into a target's
// shared section, so it is a format: packed, little-endian, fixed offsets.
//
//   PolicyOpcode op = MakeNumberOpcode(OpcodeId::kNumberAnd, 1, 0x5FEDFF56, kPolicyNegate);
//
// A string opcode does not hold its string: argument 0 is the byte distance from the
// opcode to the (unterminated) UTF-16 string stored in the same buffer, so a buffer
// keeps working when it is copied as a whole.
#ifndef SANDBOX_WIN_SRC_POLICY_ENGINE_POLICY_OPCODES_H_
#define SANDBOX_WIN_SRC_POLICY_ENGINE_POLICY_OPCODES_H_

#include <stddef.h>
#include <stdint.h>

#include <bit>

namespace sandbox {

static_assert(std::endian::native == std::endian::little,
              "policy buffers are little-endian and read in place");
static_assert(sizeof(wchar_t) == 2, "policy strings are UTF-16");

enum class OpcodeId : uint16_t {
  kNumberEquals = 0,
  kNumberAnd = 1,
  kStringMatch = 2,
  kAction = 3,
};

// Option bits (offset 4 of an opcode).
inline constexpr uint32_t kPolicyNegate = 1;
// Resets the match context (string position and OR flag) after this opcode.
inline constexpr uint32_t kPolicyClearContext = 2;
// Combines this condition with the next one by OR instead of AND.
inline constexpr uint32_t kPolicyOrWithNext = 4;

// Argument 2 of a string opcode: where the match string is compared.
inline constexpr uint64_t kMatchAtCurrent = 0;                 // at the context position
inline constexpr uint64_t kMatchScanForward = ~uint64_t{0};    // first hit from there on
inline constexpr uint64_t kMatchAtEnd = 0xFFFFF;               // ending at the very end
// Argument 3 of a string opcode: 1 when the match must end exactly at the end.
inline constexpr uint64_t kMatchExactEnd = 1;

// Longest match string that evaluation accepts (the most a counted UTF-16 string of
// the system can hold).
inline constexpr uint64_t kMaxMatchLength = 32767;

// The results of evaluating an opcode, and the actions that a rule yields. The first
// three are condition results; 3 and above end an evaluation with a match.
enum class PolicyAction : uint32_t {
  kTrue = 0,
  kFalse = 1,
  kError = 2,
  kAskBroker = 3,
  kDeny = 4,
  kAlarm = 5,
  kFakeSuccess = 6,
  kFakeAccessDenied = 7,
  kReturnConst = 8,
};
inline constexpr uint32_t kLastPolicyAction = 8;

// The diagnostics name of an action ("true", ..., "returnConst"), or nullptr for a
// value outside 0..8.
[[nodiscard]] const char* PolicyActionName(uint32_t action);

#pragma pack(push, 1)
struct PolicyOpcode {
  uint16_t id;          // OpcodeId
  uint8_t one;          // always 1 (written, not interpreted)
  uint8_t parameter;    // parameter index
  uint32_t options;     // kPolicy* bits
  uint64_t arguments[4];
};
#pragma pack(pop)
static_assert(sizeof(PolicyOpcode) == 40);
static_assert(offsetof(PolicyOpcode, id) == 0);
static_assert(offsetof(PolicyOpcode, one) == 2);
static_assert(offsetof(PolicyOpcode, parameter) == 3);
static_assert(offsetof(PolicyOpcode, options) == 4);
static_assert(offsetof(PolicyOpcode, arguments) == 8);
inline constexpr uint64_t kOpcodeSize = sizeof(PolicyOpcode);

// The first 8 bytes of an opcode as one little-endian word, and back. Evaluation reads
// opcodes word by word (see policy_evaluator.h).
constexpr uint64_t OpcodeHeaderWord(const PolicyOpcode& op) {
  return uint64_t{op.id} | uint64_t{op.one} << 16 | uint64_t{op.parameter} << 24 |
         uint64_t{op.options} << 32;
}
constexpr uint16_t HeaderId(uint64_t word) { return static_cast<uint16_t>(word); }
constexpr uint8_t HeaderParameter(uint64_t word) { return static_cast<uint8_t>(word >> 24); }
constexpr uint32_t HeaderOptions(uint64_t word) { return static_cast<uint32_t>(word >> 32); }

constexpr PolicyOpcode MakeNumberOpcode(OpcodeId id, uint8_t parameter, uint32_t value,
                                        uint32_t options) {
  return PolicyOpcode{static_cast<uint16_t>(id), 1, parameter, options, {value, 0, 0, 0}};
}
// `string_offset` is the byte distance from the opcode to its string.
constexpr PolicyOpcode MakeStringOpcode(uint8_t parameter, uint64_t string_offset,
                                        uint64_t length, uint64_t start, uint64_t exact_end,
                                        uint32_t options) {
  return PolicyOpcode{static_cast<uint16_t>(OpcodeId::kStringMatch), 1, parameter, options,
                      {string_offset, length, start, exact_end}};
}
// `constant` is kept for PolicyAction::kReturnConst.
constexpr PolicyOpcode MakeActionOpcode(PolicyAction action, uint64_t constant) {
  return PolicyOpcode{static_cast<uint16_t>(OpcodeId::kAction), 1, 0, 0,
                      {static_cast<uint64_t>(action), constant, 0, 0}};
}

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_ENGINE_POLICY_OPCODES_H_
