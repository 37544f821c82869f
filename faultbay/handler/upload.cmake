# The upload thread and the upload parameters taken from a stored dump.
target_sources(faultbay_handler PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crash_report_upload_thread.cc
  ${CMAKE_CURRENT_LIST_DIR}/minidump_to_upload_parameters.cc)
target_link_libraries(faultbay_handler PUBLIC absl::synchronization)

# The upload thread's tests send real reports to the local collection server.
kestrel_test(faultbay_upload_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crash_report_upload_thread_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/minidump_to_upload_parameters_test.cc
  LIBS faultbay_handler
  SUPPORT faultbay_client_test_support faultbay_minidump_reader_test_support
          faultbay_handler_test_support
  COLLECTION_SERVER)
# One case starts handlers (kestrel.exe from the build tree) on the test's database.
kestrel_build_tree_paths(faultbay_upload_tests)
add_dependencies(faultbay_upload_tests kestrel)
