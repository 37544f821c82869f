# Registration protocol and exception handler server.
target_sources(faultbay_util PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/win/exception_handler_server_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/win/initial_client_data_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/win/loader_lock_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/win/pipe_server_instance_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/win/registration_protocol_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/stalled_client_table.cc)
target_link_libraries(faultbay_util PUBLIC advapi32 bcrypt)

kestrel_test(registration_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/win/exception_handler_server_win_stalled_client_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/win/exception_handler_server_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/win/initial_client_data_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/win/loader_lock_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/win/pipe_server_instance_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/win/registration_protocol_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/stalled_client_table_test.cc
  LIBS faultbay_util
  SUPPORT faultbay_util_test_support)

# Thousands of malformed messages against a running server: about ten seconds.
kestrel_test(registration_robustness_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/win/exception_handler_server_win_robustness_test.cc
  LIBS faultbay_util
  SUPPORT faultbay_util_test_support
  LABELS slow)
