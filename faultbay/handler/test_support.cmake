# The test helpers of the crash handler (test/): a handler process started from the
# build tree's kestrel.exe, and a client that registers with it, crashes or asks for a
# dump on request (also used by bench/handler_bench and the stand-in main modules).
# Built in this directory, beside the tests, so that the path to kestrel.exe fits them.
# The client on its own (no test framework) is what the stand-in main modules link.
kestrel_test_support_library(faultbay_handler_test_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/handler_test_client_win.cc
  DEPS faultbay_util kestrel_base)
kestrel_test_support_library(faultbay_handler_test_support
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test/handler_test_util_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/test/persistent_handler_win.cc
  DEPS faultbay_handler_test_client faultbay_client faultbay_util kestrel_test_support psapi)
kestrel_build_tree_paths(faultbay_handler_test_support)
