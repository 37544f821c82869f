# The sandbox's test helpers (test/): the recording replacement of the platform seam
# and readers of real tokens.
kestrel_test_support_library(kestrel_sandbox_test_support
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test/recording_platform_calls_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/test/target_spawn_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/test/token_readers_win.cc
  DEPS kestrel_sandbox absl::str_format kestrel_test_support)
