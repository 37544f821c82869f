# The target side: the target services a sandboxed child's main module receives,
# lowering a target's rights, and the handle closer with its CSRSS heap finder.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/csrss_heap_finder.cc
  ${CMAKE_CURRENT_LIST_DIR}/handle_closer_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/lower_rights_calls_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/target_services_win.cc)

# A DLL that does nothing; the handle-closer tests copy it to "verifier.dll" and load
# it, which is how the closer sees Application Verifier.
add_library(sandbox_target_test_module SHARED EXCLUDE_FROM_ALL
  ${CMAKE_CURRENT_SOURCE_DIR}/test/empty_module_win.cc)
set_target_properties(sandbox_target_test_module PROPERTIES PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_include_directories(sandbox_target_test_module PRIVATE ${CMAKE_SOURCE_DIR})

kestrel_test(sandbox_target_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/csrss_heap_finder_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/handle_closer_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/target_services_win_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/test/compatibility_manifest.rc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)
add_dependencies(sandbox_target_tests sandbox_target_test_module)
