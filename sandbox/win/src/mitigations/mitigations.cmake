# Process mitigations.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/process_mitigations.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_mitigations_win.cc)

kestrel_test(sandbox_mitigations_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/process_mitigations_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/process_mitigations_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/windows_version_win_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/test/compatibility_manifest.rc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)
# kestrel.exe's manifest is compared with the test executable's own.
kestrel_build_tree_paths(sandbox_mitigations_tests)
add_dependencies(sandbox_mitigations_tests kestrel)
