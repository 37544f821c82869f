# The minidump file writer: the writable tree, the file writer and one writer per
# stream or record kind.
target_sources(faultbay_minidump PRIVATE
  minidump_annotation_writer.cc
  minidump_context_writer.cc
  minidump_exception_writer.cc
  minidump_faultbay_info_writer.cc
  minidump_file_writer.cc
  minidump_handle_writer.cc
  minidump_memory_info_writer.cc
  minidump_memory_writer.cc
  minidump_misc_info_writer.cc
  minidump_module_writer.cc
  minidump_simple_string_dictionary_writer.cc
  minidump_stream_writer.cc
  minidump_string_writer.cc
  minidump_system_info_writer.cc
  minidump_thread_id_map.cc
  minidump_thread_name_list_writer.cc
  minidump_thread_writer.cc
  minidump_unloaded_module_writer.cc
  minidump_user_stream_writer.cc
  minidump_writable.cc)

kestrel_test(minidump_tests
  SOURCES
    minidump_context_writer_test.cc
    minidump_faultbay_info_writer_test.cc
    minidump_file_writer_test.cc
    minidump_handle_writer_test.cc
    minidump_misc_info_writer_test.cc
    minidump_module_writer_test.cc
    minidump_system_info_writer_test.cc
    minidump_thread_writer_test.cc
    minidump_writable_test.cc
  LIBS faultbay_minidump
  SUPPORT faultbay_minidump_test_support)

# A real crashed client captured through the exception handler server, its dump read
# back by the platform's dbghelp.
kestrel_test(minidump_win_tests
  SOURCES
    minidump_file_writer_win_test.cc
  LIBS faultbay_minidump faultbay_util dbghelp
  SUPPORT faultbay_minidump_test_support)

# lldb, a host program, reads the dump that the Wine test above writes of a crashed
# client. Runs outside Wine itself; the script starts the Wine test for the dump.
add_test(NAME MinidumpLldbCheck
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/minidump_lldb_check.sh"
          "$<TARGET_FILE:minidump_win_tests>" "${CMAKE_CURRENT_BINARY_DIR}/lldb_check")
set_tests_properties(MinidumpLldbCheck PROPERTIES TIMEOUT 600)
