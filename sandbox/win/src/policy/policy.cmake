# The policy objects: the configuration shared per tag, the per-spawn policy, the IPC
# tags a policy serves and the diagnostics records of live policies.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/policy_config_base_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/policy_diagnostic_base_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/policy_diagnostic_list_base.cc
  ${CMAKE_CURRENT_LIST_DIR}/sandbox_policy_base_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/served_ipc_tags.cc)

kestrel_test(sandbox_policy_objects_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/policy_config_base_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/policy_diagnostic_base_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/policy_diagnostic_list_base_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sandbox_policy_base_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/served_ipc_tags_test.cc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)

# Python's json module reads the diagnostics of a live policy that the test executable
# writes. Runs on the host; the script starts the Wine side.
add_test(NAME SandboxPolicyDiagnosticsPythonCheck
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/test/policy_json_check.sh"
          "$<TARGET_FILE:sandbox_policy_objects_tests>"
          "${CMAKE_CURRENT_SOURCE_DIR}/test/policy_json_check.py"
          "${CMAKE_CURRENT_BINARY_DIR}/policy_json")
set_tests_properties(SandboxPolicyDiagnosticsPythonCheck PROPERTIES TIMEOUT 120)
