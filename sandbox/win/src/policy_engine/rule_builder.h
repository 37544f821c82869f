// RuleBuilder: collects the rules of a policy config per IPC tag until the config is
// frozen, then compiles them into the config's compiled-rules buffer (layout in
// compiled_rules.h).
//
//   CompiledRulesBuffer rules;
//   RuleBuilder builder(&rules);
//   RuleProgram rule(PolicyAction::kFakeSuccess);
//   if (!builder.AddRule(10, std::move(rule))) return 2;
//   if (!builder.Compile()) return 69;   // then the builder is discarded
//
// Not thread-safe: the config that owns it is set up on one thread.
#ifndef SANDBOX_WIN_SRC_POLICY_ENGINE_RULE_BUILDER_H_
#define SANDBOX_WIN_SRC_POLICY_ENGINE_RULE_BUILDER_H_

#include <stdint.h>

#include <map>
#include <vector>

#include "sandbox/win/src/policy_engine/compiled_rules.h"
#include "sandbox/win/src/policy_engine/rule_program.h"

namespace sandbox {

class RuleBuilder {
 public:
  // `compiled_rules` (not owned) must outlive the builder.
  explicit RuleBuilder(CompiledRulesBuffer* compiled_rules);
  RuleBuilder(const RuleBuilder&) = delete;
  RuleBuilder& operator=(const RuleBuilder&) = delete;

  // Finishes `rule` with its action opcode unless that was done already, and adds it
  // after the rules added before for `tag`. False (the rule is dropped) when there is
  // no room for the action. Tags of 15 and above are accepted here and make Compile
  // fail.
  [[nodiscard]] bool AddRule(uint32_t tag, RuleProgram rule);

  // Writes every tag's list, in ascending tag order, into the compiled-rules buffer.
  // False, with a log line, for a tag of 15 or above or when the opcodes and strings do
  // not fit into the buffer's data size; then no entry of the table is set (the data
  // area may hold parts of lists). Call once.
  [[nodiscard]] bool Compile();

  bool empty() const { return rules_.empty(); }

 private:
  CompiledRulesBuffer* compiled_rules_;
  std::map<uint32_t, std::vector<RuleProgram>> rules_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_ENGINE_RULE_BUILDER_H_
