# The policy engine: rule programs, their compilation into the flat buffer that is
# copied into targets, evaluation, file rules and the diagnostics rendering.
target_sources(kestrel_sandbox PRIVATE
  case_insensitive_compare.cc
  case_insensitive_compare_win.cc
  compiled_rules.cc
  file_rules.cc
  policy_evaluator.cc
  policy_opcodes.cc
  rule_builder.cc
  rule_program.cc
  rule_rendering.cc)

kestrel_test(sandbox_policy_tests
  SOURCES case_insensitive_compare_win_test.cc
          file_rules_test.cc
          policy_evaluator_test.cc
          policy_evaluator_hostile_win_test.cc
          rule_builder_test.cc
          rule_program_test.cc
          rule_rendering_test.cc
  LIBS kestrel_sandbox)
