# The shared-memory IPC channel between a broker and its targets, broker side: the
# channel format and tags, the section set-up and the copy of variables into a child,
# the broker-alive mutex, the server, wait pool, router and dispatchers' base, and
# the ping handler. The target's client and section mapping are in target/.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/broker_alive_mutex_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/copy_variable_to_child_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cc
  ${CMAKE_CURRENT_LIST_DIR}/ipc_request.cc
  ${CMAKE_CURRENT_LIST_DIR}/ipc_router.cc
  ${CMAKE_CURRENT_LIST_DIR}/ipc_server_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/ipc_tags.cc
  ${CMAKE_CURRENT_LIST_DIR}/ping_dispatcher_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared_section_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/wait_pool_win.cc)

kestrel_test(sandbox_ipc_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/broker_alive_mutex_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/copy_variable_to_child_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipc_broker_death_win_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/target/ipc_client_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipc_request_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipc_router_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipc_server_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipc_setup_win_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/system_functions_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/wait_pool_win_test.cc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)
