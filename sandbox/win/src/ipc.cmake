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
