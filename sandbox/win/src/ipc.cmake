# The shared-memory IPC channel between a broker and its targets: the channel format,
# the broker's section set-up, server, wait pool and router, the target's client and
# section mapping, and the resolved system functions both sides use.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/broker_alive_mutex_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/copy_variable_to_child_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cc
  ${CMAKE_CURRENT_LIST_DIR}/ipc_client_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/ipc_request.cc
  ${CMAKE_CURRENT_LIST_DIR}/ipc_router.cc
  ${CMAKE_CURRENT_LIST_DIR}/ipc_server_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/ipc_tags.cc
  ${CMAKE_CURRENT_LIST_DIR}/ping_dispatcher_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared_section_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/system_functions_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/target_shared_memory_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/wait_pool_win.cc)

# The helper that sets a child of a test executable up as an IPC target. The support
# library is declared by test_support.cmake, which is included after this fragment, so
# the addition waits for the end of the directory.
cmake_language(DEFER CALL target_sources kestrel_sandbox_test_support PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/test/ipc_test_target_win.cc)

kestrel_test(sandbox_ipc_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/copy_variable_to_child_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipc_broker_death_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipc_client_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipc_request_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipc_router_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipc_server_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipc_setup_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/system_functions_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/wait_pool_win_test.cc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)
