# Crash client: info record, annotation table, handoff, handler launch and crash hooks.
target_sources(faultbay_client PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/append_quoted_argument.cc
  ${CMAKE_CURRENT_LIST_DIR}/capture_caller_context_win.S
  ${CMAKE_CURRENT_LIST_DIR}/faultbay_client_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/faultbay_info.cc
  ${CMAKE_CURRENT_LIST_DIR}/simple_string_dictionary.cc)
target_link_libraries(faultbay_client PUBLIC absl::synchronization)

kestrel_test(crash_client_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/append_quoted_argument_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/capture_caller_context_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/faultbay_client_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/faultbay_info_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/simple_string_dictionary_test.cc
  LIBS faultbay_client
  SUPPORT faultbay_client_test_support)
