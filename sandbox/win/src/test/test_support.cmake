# The sandbox's test helpers: the recording replacement of the platform seam, readers
# of real tokens, spawning the test executable as a target through a broker, setting a
# child up as an IPC target, reading a child patch description back, and planting
# folder and file links.
kestrel_test_support_library(kestrel_sandbox_test_support
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/broker_test_targets_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/child_patch_description_reader.cc
    ${CMAKE_CURRENT_LIST_DIR}/file_links_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipc_test_target_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/recording_platform_calls_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/target_spawn_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/token_readers_win.cc
  DEPS kestrel_sandbox absl::str_format kestrel_test_support)
