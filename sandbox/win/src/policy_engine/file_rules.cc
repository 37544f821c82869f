// Generation of the file-system rules.
#include "sandbox/win/src/policy_engine/file_rules.h"

#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "sandbox/win/src/policy_engine/case_insensitive_compare.h"

namespace sandbox {
namespace {

// Turns one path pattern into ask-broker rules, one for each file tag that applies. AddFileRule
// completes every RuleProgram in a local list before it hands the first to the builder, so a
// pattern that is refused midway adds nothing.
bool StartsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (PortableUpcase(text[i]) != PortableUpcase(prefix[i])) return false;
  }
  return true;
}

}  // namespace

bool AddFileRule(RuleBuilder& builder, FileSemantics semantics, std::wstring_view pattern) {
  if (pattern.empty()) {
    LOG(ERROR) << "file rule: empty pattern";
    return false;
  }
  const bool is_pipe = StartsWithIgnoringCase(pattern, L"\\??\\pipe\\");
  std::wstring path;
  if (pattern.front() != L'\\') path = L"\\??\\";
  path.append(pattern);

  struct TaggedRule {
    uint32_t tag;
    RuleProgram rule;
  };
  std::vector<TaggedRule> rules;
  for (uint32_t tag : {kFileCreateTag, kFileOpenTag, kFileQueryAttributesTag,
                       kFileQueryFullAttributesTag}) {
    rules.push_back(TaggedRule{tag, RuleProgram(PolicyAction::kAskBroker)});
  }
  // Pipe patterns and the other semantics get no rename rule, so they end with four rules rather
  // than five.
  if (semantics == FileSemantics::kAllowAny && !is_pipe)
    rules.push_back(TaggedRule{kFileRenameTag, RuleProgram(PolicyAction::kAskBroker)});

  for (TaggedRule& r : rules) {
    // Read-only semantics narrow create and open with conditions on the access and open-only
    // parameters. The two query tags are matched by name alone.
    if (semantics == FileSemantics::kAllowReadonly &&
        (r.tag == kFileCreateTag || r.tag == kFileOpenTag)) {
      if (!r.rule.MatchNumber(MatchSense::kIsNot, kFileAccessParameter, kFileNonReadAccess,
                              NumberMatch::kAnd) ||
          !r.rule.MatchNumber(MatchSense::kIs, kFileOpenOnlyParameter, 1, NumberMatch::kEquals)) {
        return false;
      }
    }
    // The action goes last, after all the conditions, and finishes the rule.
    if (!r.rule.MatchString(MatchSense::kIs, kFileNameParameter, path) || !r.rule.AppendAction())
      return false;
  }
  // Finished rules cannot be refused by AddRule, so either all are added or none.
  for (TaggedRule& r : rules) {
    if (!builder.AddRule(r.tag, std::move(r.rule))) return false;
  }
  return true;
}

}  // namespace sandbox
