# The test helpers of the pipe server and the process readers (test/): a server on its
# own thread, the registration clients it is tested with, and a child process with
# known memory. Both register child-process entries (KESTREL_CHILD_MAIN).
kestrel_test_support_library(faultbay_util_test_support
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test/exception_handler_server_test_util_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/test/memory_test_child_win.cc
  DEPS faultbay_util kestrel_test_support)
