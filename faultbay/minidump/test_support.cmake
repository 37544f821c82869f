# The test helpers of the minidump writer (test/): snapshots with known content, a
# client that crashes into a capture server, and a view of a written dump's streams.
kestrel_test_support_library(faultbay_minidump_test_support
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test/crashing_client_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/test/test_snapshots.cc
  DEPS faultbay_minidump faultbay_snapshot faultbay_client faultbay_util kestrel_test_support)
