# The policy engine: rule programs, their compilation into the flat buffer that is
# copied into targets, evaluation, file rules and the diagnostics rendering.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/case_insensitive_compare.cc
  ${CMAKE_CURRENT_LIST_DIR}/case_insensitive_compare_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/compiled_rules.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_rules.cc
  ${CMAKE_CURRENT_LIST_DIR}/policy_evaluator.cc
  ${CMAKE_CURRENT_LIST_DIR}/policy_opcodes.cc
  ${CMAKE_CURRENT_LIST_DIR}/rule_builder.cc
  ${CMAKE_CURRENT_LIST_DIR}/rule_program.cc
  ${CMAKE_CURRENT_LIST_DIR}/rule_rendering.cc)

kestrel_test(sandbox_policy_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/case_insensitive_compare_win_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/file_rules_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/policy_evaluator_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/policy_evaluator_hostile_win_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/rule_builder_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/rule_program_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/rule_rendering_test.cc
  LIBS kestrel_sandbox)
