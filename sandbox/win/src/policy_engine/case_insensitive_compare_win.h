// The case-insensitive comparison of policy strings over ntdll's
// RtlCompareUnicodeString, the one a target evaluates its local rules with.
//
//   std::optional<StringComparer> compare = NtStringComparer();
//   if (!compare) return false;
//   bool ask = AskBrokerFromRules(copy, size, tag, params, *compare);
#ifndef SANDBOX_WIN_SRC_POLICY_ENGINE_CASE_INSENSITIVE_COMPARE_WIN_H_
#define SANDBOX_WIN_SRC_POLICY_ENGINE_CASE_INSENSITIVE_COMPARE_WIN_H_

#include <optional>

#include "sandbox/win/src/policy_engine/case_insensitive_compare.h"

namespace sandbox {

// A comparer that calls `rtl_compare_unicode_string` (the address of ntdll's
// RtlCompareUnicodeString, for example from a table resolved earlier) with the
// case-insensitive flag. The address is the comparer's context.
StringComparer RtlStringComparer(const void* rtl_compare_unicode_string);

// Looks RtlCompareUnicodeString up in the loaded ntdll.dll on first use (the result is
// kept for the life of the process). nullopt, with a log line, when it cannot be found.
[[nodiscard]] std::optional<StringComparer> NtStringComparer();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_ENGINE_CASE_INSENSITIVE_COMPARE_WIN_H_
