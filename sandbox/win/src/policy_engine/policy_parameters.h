// The parameters of one policy evaluation: the numbered values of a forwarded request
// that rule conditions refer to by index.
//
//   uint32_t access = 0x80100080;
//   const PolicyParameter params[] = {WideStringParameter(path.data(), path.size()),
//                                     UInt32Parameter(&access)};
//   PolicyAction action = EvaluateTag(rules, 4, ParameterSet{params, 2}, compare);
//
// The values are not copied: they must outlive the evaluation.
#ifndef SANDBOX_WIN_SRC_POLICY_ENGINE_POLICY_PARAMETERS_H_
#define SANDBOX_WIN_SRC_POLICY_ENGINE_POLICY_PARAMETERS_H_

#include <stdint.h>

namespace sandbox {

enum class ParameterType : uint32_t {
  kInvalid = 0,  // evaluating a condition on such a parameter ends the process
  kWideString = 1,
  kUInt32 = 2,
};

struct PolicyParameter {
  ParameterType type;
  // kWideString: the first of `length` UTF-16 units (not terminated).
  // kUInt32: the value's address.
  const void* value;
  uint64_t length;
};

struct ParameterSet {
  const PolicyParameter* parameters;
  uint64_t count;
};

constexpr PolicyParameter WideStringParameter(const wchar_t* text, uint64_t length) {
  return PolicyParameter{ParameterType::kWideString, text, length};
}
constexpr PolicyParameter UInt32Parameter(const uint32_t* value) {
  return PolicyParameter{ParameterType::kUInt32, value, 0};
}

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_ENGINE_POLICY_PARAMETERS_H_
