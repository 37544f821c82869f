# The platform seam of the sandbox (every restricting Windows call goes through it; the
# tests put a recording replacement in its place), and the ntdll functions found by
# walking ntdll's exports, which the broker resolves and copies into every target.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/platform_calls_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/system_functions_win.cc)
target_link_libraries(kestrel_sandbox PUBLIC advapi32 user32 shell32 bcrypt)
