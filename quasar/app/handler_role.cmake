# The crash-handler role of the entry: the exit-code watcher beside the handler.
target_sources(quasar_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/faultbay_handler_role_win.cc)
