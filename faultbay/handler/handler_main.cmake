# The crash handler's entry and options: RunAsFaultbayHandler, HandlerMain and the
# long-option parser.
target_sources(faultbay_handler PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/faultbay_handler_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/handler_main.cc
  ${CMAKE_CURRENT_LIST_DIR}/handler_option_parser.cc
  ${CMAKE_CURRENT_LIST_DIR}/handler_options.cc)

kestrel_test(handler_main_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/handler_main_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/handler_option_parser_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/handler_test_util_win.cc
  LIBS faultbay_handler metrics_tool_lib
  TIMEOUT 300)
# The tests start kestrel.exe from the build tree; its path relative to the test
# executable's directory, in Windows form.
file(RELATIVE_PATH _handler_kestrel_relative "${CMAKE_CURRENT_BINARY_DIR}"
     "${CMAKE_BINARY_DIR}/bin/kestrel.exe")
string(REPLACE "/" "\\\\" _handler_kestrel_relative "${_handler_kestrel_relative}")
target_compile_definitions(handler_main_tests PRIVATE
  "KESTREL_EXE_RELATIVE=L\"${_handler_kestrel_relative}\"")
add_dependencies(handler_main_tests kestrel)

# Handler runs with real crashing clients: a crash storm, hostile clients, the
# handler's own crash under --monitor-self. They run alone (RUN_SERIAL): a storm of
# captures keeps the one wineserver of the test run busy, and a client that the handler
# cannot reach within a minute ends itself by design, which a crowded machine would
# turn into false failures. (kestrel_test offers no per-executable properties, so the
# target is declared here the same way.)
add_executable(handler_crash_tests
  ${CMAKE_CURRENT_LIST_DIR}/handler_crash_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/handler_test_client_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/handler_test_util_win.cc)
target_link_libraries(handler_crash_tests PRIVATE kestrel_flags kestrel_test_support
  faultbay_handler dbghelp psapi gtest)
gtest_discover_tests(handler_crash_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY "$<TARGET_FILE_DIR:handler_crash_tests>"
  PROPERTIES TIMEOUT 600 LABELS slow RUN_SERIAL TRUE)
target_compile_definitions(handler_crash_tests PRIVATE
  "KESTREL_EXE_RELATIVE=L\"${_handler_kestrel_relative}\"")
add_dependencies(handler_crash_tests kestrel)
