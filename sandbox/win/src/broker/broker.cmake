# The broker: spawning targets (environment, start-up information, the created
# process), applying a policy to a target, tracking targets through their jobs, the
# executable's own broker delegate, and the IsSandboxedProcess export.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/applied_target_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/apply_policy_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/broker_delegate_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/broker_services_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/environment_filter.cc
  ${CMAKE_CURRENT_LIST_DIR}/job_events_thread_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/sandboxed_process_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/startup_info_builder_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/target_process_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/tracked_target_win.cc)

target_link_libraries(kestrel_sandbox PUBLIC absl::synchronization)
# Nothing in an executable calls the export: every program that links the sandbox
# (kestrel.exe, the tests) keeps it and exports it.
target_link_options(kestrel_sandbox INTERFACE "LINKER:--undefined=IsSandboxedProcess")

kestrel_test(sandbox_broker_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/broker_delegate_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/broker_services_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/environment_filter_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/startup_info_builder_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/target_process_win_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/test/compatibility_manifest.rc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)
