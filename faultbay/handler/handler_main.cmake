# The crash handler's entry and options: RunAsFaultbayHandler, HandlerMain and the
# long-option parser.
target_sources(faultbay_handler PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/faultbay_handler_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/handler_main_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/handler_option_parser.cc
  ${CMAKE_CURRENT_LIST_DIR}/handler_options_win.cc)

kestrel_test(handler_main_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/handler_main_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/handler_option_parser_test.cc
  LIBS faultbay_handler metrics_tool_lib
  SUPPORT faultbay_handler_test_support
  TIMEOUT 300)
# The tests start kestrel.exe from the build tree.
kestrel_build_tree_paths(handler_main_tests)
add_dependencies(handler_main_tests kestrel)

# Handler runs with real crashing clients: a crash storm, hostile clients, the
# handler's own crash under --monitor-self. They run alone (RUN_SERIAL): a storm of
# captures keeps the one wineserver of the test run busy, and a client that the handler
# cannot reach within a minute ends itself by design, which a crowded machine would
# turn into false failures.
kestrel_test(handler_crash_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_crash_win_test.cc
  LIBS faultbay_handler dbghelp psapi
  SUPPORT faultbay_handler_test_support
  LABELS slow
  TIMEOUT 600
  RUN_SERIAL)
kestrel_build_tree_paths(handler_crash_tests)
add_dependencies(handler_crash_tests kestrel)

# A real handler uploading to the local collection server.
kestrel_test(handler_upload_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_upload_win_test.cc
  LIBS faultbay_handler
  SUPPORT faultbay_handler_test_support
  TIMEOUT 300
  COLLECTION_SERVER)
kestrel_build_tree_paths(handler_upload_tests)
add_dependencies(handler_upload_tests kestrel)
