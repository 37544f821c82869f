# The broker: spawning targets (environment, start-up information, the created
# process), applying a policy to a target, tracking targets through their jobs, and the
# executable's own broker delegate.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/broker_delegate_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/environment_filter.cc
  ${CMAKE_CURRENT_LIST_DIR}/startup_info_builder_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/target_process_win.cc)

target_link_libraries(kestrel_sandbox PUBLIC absl::synchronization)

kestrel_test(sandbox_broker_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/broker_delegate_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/environment_filter_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/startup_info_builder_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/target_process_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/test/compatibility_manifest.rc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)
