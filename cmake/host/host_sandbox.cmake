# The sandbox's portable pieces: the policy engine, the rules a target copies, the
# diagnostics JSON, SIDs and DACL conditions, IPC requests, the child patch
# description, the export reader of a mapped image, the service stub forms and the
# environment filter.
add_library(host_sandbox STATIC
  ${R}/sandbox/win/src/broker/environment_filter.cc
  ${R}/sandbox/win/src/diagnostics/json_writer.cc
  ${R}/sandbox/win/src/diagnostics/policy_diagnostics_json.cc
  ${R}/sandbox/win/src/interception/child_patch_description.cc
  ${R}/sandbox/win/src/interception/service_stub_forms.cc
  ${R}/sandbox/win/src/interception/service_thunk_block.cc
  ${R}/sandbox/win/src/ipc/dispatcher.cc
  ${R}/sandbox/win/src/ipc/ipc_request.cc
  ${R}/sandbox/win/src/ipc/ipc_tags.cc
  ${R}/sandbox/win/src/mitigations/process_mitigations.cc
  ${R}/sandbox/win/src/policy/policy_diagnostic_list_base.cc
  ${R}/sandbox/win/src/policy/served_ipc_tags.cc
  ${R}/sandbox/win/src/policy_engine/case_insensitive_compare.cc
  ${R}/sandbox/win/src/policy_engine/compiled_rules.cc
  ${R}/sandbox/win/src/policy_engine/file_rules.cc
  ${R}/sandbox/win/src/policy_engine/policy_evaluator.cc
  ${R}/sandbox/win/src/policy_engine/policy_opcodes.cc
  ${R}/sandbox/win/src/policy_engine/rule_builder.cc
  ${R}/sandbox/win/src/policy_engine/rule_program.cc
  ${R}/sandbox/win/src/policy_engine/rule_rendering.cc
  ${R}/sandbox/win/src/security/dacl_condition.cc
  ${R}/sandbox/win/src/security/desktop_names.cc
  ${R}/sandbox/win/src/security/job_limits.cc
  ${R}/sandbox/win/src/security/known_capabilities.cc
  ${R}/sandbox/win/src/security/security_level.cc
  ${R}/sandbox/win/src/security/sid.cc
  ${R}/sandbox/win/src/security/token_level_rules.cc
  ${R}/sandbox/win/src/target/child_patch_description_view.cc
  ${R}/sandbox/win/src/target/file_name_checks.cc
  ${R}/sandbox/win/src/target/mapped_image_exports.cc
  ${R}/sandbox/win/src/target/target_state.cc
  ${R}/sandbox/win/src/target_services/csrss_heap_finder.cc
)
target_link_libraries(host_sandbox PUBLIC host_base)

add_library(host_sandbox_test_support STATIC ${R}/sandbox/win/src/test/child_patch_description_reader.cc)
target_link_libraries(host_sandbox_test_support PUBLIC host_sandbox)

# json_writer_test, policy_diagnostics_json_test and token_level_rules_test start child
# processes of the test program: cross build only.
kestrel_host_test(host_sandbox_tests SOURCES
  ${R}/sandbox/win/src/broker/environment_filter_test.cc
  ${R}/sandbox/win/src/interception/child_patch_description_test.cc
  ${R}/sandbox/win/src/interception/service_stub_forms_test.cc
  ${R}/sandbox/win/src/interception/service_thunk_block_test.cc
  ${R}/sandbox/win/src/ipc/ipc_request_test.cc
  ${R}/sandbox/win/src/mitigations/process_mitigations_test.cc
  ${R}/sandbox/win/src/policy/policy_diagnostic_list_base_test.cc
  ${R}/sandbox/win/src/policy/served_ipc_tags_test.cc
  ${R}/sandbox/win/src/policy_engine/file_rules_test.cc
  ${R}/sandbox/win/src/policy_engine/policy_evaluator_test.cc
  ${R}/sandbox/win/src/policy_engine/rule_builder_test.cc
  ${R}/sandbox/win/src/policy_engine/rule_program_test.cc
  ${R}/sandbox/win/src/policy_engine/rule_rendering_test.cc
  ${R}/sandbox/win/src/security/dacl_condition_test.cc
  ${R}/sandbox/win/src/security/desktop_names_test.cc
  ${R}/sandbox/win/src/security/job_limits_test.cc
  ${R}/sandbox/win/src/security/sid_test.cc
  ${R}/sandbox/win/src/target/child_patch_description_view_test.cc
  ${R}/sandbox/win/src/target/file_name_checks_test.cc
  ${R}/sandbox/win/src/target_services/csrss_heap_finder_test.cc
)
target_link_libraries(host_sandbox_tests PRIVATE host_sandbox_test_support)
