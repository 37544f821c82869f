# The test helpers of the crash client and the report database (test/): log and
# histogram checks, file ageing, a reader of the metadata's base format, and the
# assembly helper of the caller-context tests.
kestrel_test_support_library(faultbay_client_test_support
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test/capture_caller_context_test_helper_win.S
    ${CMAKE_CURRENT_LIST_DIR}/test/database_test_util_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/test/metadata_v1_base_reader.cc
  DEPS faultbay_client kestrel_test_support)
