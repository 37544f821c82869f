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
    test/test_snapshots.cc
  LIBS faultbay_minidump)
