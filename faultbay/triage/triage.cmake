# The signature, the unwind data of PE images and the x64 stack walker: portable
# code, reading a dump through the minidump reader and module files through the file
# interfaces.
target_sources(faultbay_triage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crash_signature.cc
  ${CMAKE_CURRENT_LIST_DIR}/dump_memory.cc
  ${CMAKE_CURRENT_LIST_DIR}/dump_triage.cc
  ${CMAKE_CURRENT_LIST_DIR}/pe_image_bytes.cc
  ${CMAKE_CURRENT_LIST_DIR}/pe_unwind_data.cc
  ${CMAKE_CURRENT_LIST_DIR}/x64_stack_walker.cc)

# A DLL whose crash two calls inside it the stack tests unwind.
add_library(triage_test_module SHARED
  ${CMAKE_CURRENT_LIST_DIR}/test/triage_test_module_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/test/triage_test_module_win.rc)
set_target_properties(triage_test_module PROPERTIES PREFIX "" OUTPUT_NAME triage_test_module)
target_link_libraries(triage_test_module PRIVATE kestrel_flags)

kestrel_test_support_library(faultbay_triage_test_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/triage_crash_client_win.cc
  DEPS faultbay_handler_test_support faultbay_client kestrel_test_support gtest)

# Real crashes through a real handler, read back by the triage code and the tool.
kestrel_test(triage_crash_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/triage_crash_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/triage_damage_win_test.cc
  LIBS faultbay_triage faultbay_database_tool_lib
  SUPPORT faultbay_triage_test_support faultbay_minidump_reader_test_support
  TIMEOUT 300)
kestrel_build_tree_paths(triage_crash_tests)
add_dependencies(triage_crash_tests kestrel triage_test_module)
# The test module beside the test executable, where the clients load it from.
add_custom_command(TARGET triage_crash_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:triage_test_module>"
          "$<TARGET_FILE_DIR:triage_crash_tests>/")

# lldb, a host program, unwinds the dumps that the Wine test above keeps; its frames
# and the database tool's must agree. Runs outside Wine itself.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME TriageLldbCheck
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/triage_lldb_check.py" check
          "$<TARGET_FILE:triage_crash_tests>" "$<TARGET_FILE:faultbay_database_tool>"
          "${CMAKE_CURRENT_BINARY_DIR}/lldb_check")
set_tests_properties(TriageLldbCheck PROPERTIES TIMEOUT 600)

# The walker and the unwind-data reader on images and stacks built byte by byte.
kestrel_test(triage_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x64_stack_walker_test.cc
  LIBS faultbay_triage)
