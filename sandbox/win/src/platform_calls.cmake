# The platform seam of the sandbox (every restricting Windows call goes through it) and
# the recording replacement the sandbox tests use.
target_sources(kestrel_sandbox PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform_calls_win.cc)
target_link_libraries(kestrel_sandbox PUBLIC advapi32 user32 shell32 bcrypt)

add_library(kestrel_sandbox_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/test/recording_platform_calls_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/test/token_readers_win.cc)
target_link_libraries(kestrel_sandbox_test_support PUBLIC kestrel_flags kestrel_sandbox
  absl::str_format)
