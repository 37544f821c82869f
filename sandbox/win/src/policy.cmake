# The policy objects: the configuration shared per tag, the per-spawn policy, the IPC
# tags a policy serves and the diagnostics records of live policies.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/policy_config_base_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/policy_diagnostic_base_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/sandbox_policy_base_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/served_ipc_tags.cc)
