# Process mitigations.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/process_mitigations.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_mitigations_win.cc)

kestrel_test(sandbox_mitigations_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/process_mitigations_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/process_mitigations_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/windows_version_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/test/compatibility_manifest.rc
  LIBS kestrel_sandbox_test_support)
# kestrel.exe's manifest is compared with the test executable's own.
file(RELATIVE_PATH _sandbox_bin_rel "${CMAKE_CURRENT_BINARY_DIR}" "${KESTREL_BIN_DIR}")
string(REPLACE "/" "\\\\" _sandbox_bin_rel "${_sandbox_bin_rel}")
target_compile_definitions(sandbox_mitigations_tests PRIVATE
  KESTREL_BIN_REL=L\"${_sandbox_bin_rel}\")
add_dependencies(sandbox_mitigations_tests kestrel)
