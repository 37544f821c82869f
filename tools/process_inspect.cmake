# process_inspect: prints another process's token and job membership, read from
# outside (used by scripts/demo_sandbox.sh to show a sandboxed renderer).
add_library(process_inspect_lib STATIC process_inspect_win.cc)
target_link_libraries(process_inspect_lib PUBLIC kestrel_flags kestrel_base advapi32)
add_executable(process_inspect process_inspect_main_win.cc)
target_link_libraries(process_inspect PRIVATE kestrel_flags process_inspect_lib)

kestrel_test(process_inspect_tests
  SOURCES process_inspect_win_test.cc
  LIBS process_inspect_lib)
