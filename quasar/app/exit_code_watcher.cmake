# The browser exit-code watcher of the crash-handler role.
target_sources(quasar_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/exit_code_watcher_win.cc)
kestrel_test(exit_code_watcher_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exit_code_watcher_win_test.cc
  LIBS quasar_app)
