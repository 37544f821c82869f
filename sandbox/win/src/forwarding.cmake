# Forwarding a target's refused calls to its broker: the target's file, thread,
# process and token interceptors, and the broker's file-system and process-thread
# dispatchers that answer them.
set(_kestrel_forwarding_target_sources
  ${CMAKE_CURRENT_LIST_DIR}/file_name_checks.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_refusal_seam_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/filesystem_interceptors_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/interceptor_support_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_thread_interceptors_win.cc)
target_sources(kestrel_sandbox PRIVATE
  ${_kestrel_forwarding_target_sources}
  ${CMAKE_CURRENT_LIST_DIR}/duplicate_into_target_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/filesystem_dispatcher_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/forwarding_dispatchers_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/landing_folder_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/plain_file_name.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_thread_dispatcher_win.cc)
# Interceptor code runs before the runtime library may be initialised: no
# stack-protector calls into it, and no loops turned into library calls (memset,
# memcpy) that would go through the import table.
set_source_files_properties(${_kestrel_forwarding_target_sources}
  PROPERTIES COMPILE_OPTIONS "-fno-stack-protector;-fno-tree-loop-distribute-patterns")

# Spawning real targets through a broker, for the forwarding tests. The support
# library is declared by a fragment that comes later in name order.
cmake_language(DEFER CALL target_sources kestrel_sandbox_test_support PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/test/broker_test_targets_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/test/file_links_win.cc)

kestrel_test(sandbox_forwarding_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/file_name_checks_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/filesystem_dispatcher_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/filesystem_forwarding_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/plain_file_name_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/process_thread_forwarding_win_test.cc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)
