# The crash report database, its metadata format, the settings file and UUIDs.
target_sources(faultbay_client PRIVATE
  crash_report_database_shared_win.cc
  crash_report_database_win.cc
  damaged_file_copy_win.cc
  metadata_file_format.cc
  report_metrics.cc
  settings_record.cc
  settings_win.cc
  uuid.cc)
target_link_libraries(faultbay_client PUBLIC absl::base absl::strings)

kestrel_test(database_tests
  SOURCES crash_report_database_test.cc
          metadata_file_format_test.cc
          settings_record_test.cc
          settings_test.cc
          uuid_win_test.cc
  LIBS faultbay_client
  SUPPORT faultbay_client_test_support)
kestrel_test(database_multiprocess_tests
  SOURCES crash_report_database_multiprocess_test.cc
  LIBS faultbay_client
  LABELS slow
  TIMEOUT 300)
