# The policy objects: the configuration shared per tag, the per-spawn policy, the IPC
# tags a policy serves and the diagnostics records of live policies.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/policy_config_base_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/policy_diagnostic_base_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/sandbox_policy_base_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/served_ipc_tags.cc)

kestrel_test(sandbox_policy_objects_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/policy_config_base_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/policy_diagnostic_base_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sandbox_policy_base_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/served_ipc_tags_test.cc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)
