// File rules: the policy rules that let the broker open, create and query files (and
// rename them) for a target whose paths match a pattern.
//
//   if (!AddFileRule(builder, FileSemantics::kAllowReadonly, L"c:\\fonts\\*")) return 2;
//
// The file-system requests are evaluated with three parameters: the NT path, the
// desired access and an open-only flag (1 when the request can only open an existing
// file). Every generated rule asks the broker (PolicyAction::kAskBroker).
#ifndef SANDBOX_WIN_SRC_POLICY_ENGINE_FILE_RULES_H_
#define SANDBOX_WIN_SRC_POLICY_ENGINE_FILE_RULES_H_

#include <stdint.h>

#include <string_view>

#include "sandbox/win/src/policy_engine/rule_builder.h"

namespace sandbox {

enum class FileSemantics : uint32_t {
  kAllowAny = 0,       // any access; renames too, except for pipes
  kAllowReadonly = 1,  // only read, execute, read-control and synchronise; open only
};

// The IPC tags of the file-system requests.
inline constexpr uint32_t kFileCreateTag = 3;
inline constexpr uint32_t kFileOpenTag = 4;
inline constexpr uint32_t kFileQueryAttributesTag = 5;
inline constexpr uint32_t kFileQueryFullAttributesTag = 6;
inline constexpr uint32_t kFileRenameTag = 7;

// The parameters of a file-system evaluation.
inline constexpr uint8_t kFileNameParameter = 0;
inline constexpr uint8_t kFileAccessParameter = 1;
inline constexpr uint8_t kFileOpenOnlyParameter = 2;

// Every access right that is not one of 0xA01200A9 (generic read and execute, read
// data, read attributes and extended attributes, execute, read control, synchronise).
inline constexpr uint32_t kFileNonReadAccess = 0x5FEDFF56;

// Adds to `builder` the rules for the files matching `pattern` (as for
// RuleProgram::MatchString; a pattern that does not start with a backslash is prefixed
// with "\??\"): for tags 3, 4, 5 and 6 with `semantics`, and for tag 7 with kAllowAny
// unless the pattern names a pipe ("\??\pipe\...", any case). With kAllowReadonly the
// create and open rules also require no access outside the read rights and the
// open-only flag. Other semantics values give the four rules without extra conditions.
// False when the pattern is empty or refused, or a rule does not fit; then nothing has
// been added.
[[nodiscard]] bool AddFileRule(RuleBuilder& builder, FileSemantics semantics,
                               std::wstring_view pattern);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_ENGINE_FILE_RULES_H_
