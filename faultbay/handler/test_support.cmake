# The test helpers of the crash handler (test/): a handler process started from the
# build tree's kestrel.exe, and a client that registers with it and crashes on request
# (also used by bench/handler_bench and the crash demonstration's module). Built in
# this directory, beside the tests, so that the path to kestrel.exe fits them.
kestrel_test_support_library(faultbay_handler_test_support
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test/handler_test_client_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/test/handler_test_util_win.cc
  DEPS faultbay_client faultbay_util kestrel_test_support)
kestrel_build_tree_paths(faultbay_handler_test_support)
