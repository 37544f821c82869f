# The platform seam of the sandbox (every restricting Windows call goes through it) and
# the recording replacement the sandbox tests use.
target_sources(kestrel_sandbox PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform_calls_win.cc)
target_link_libraries(kestrel_sandbox PUBLIC advapi32 user32 shell32 bcrypt)
