# The crash report database, its metadata format, the settings file and UUIDs.
target_sources(faultbay_client PRIVATE
  crash_report_database.cc
  crash_report_database_win.cc
  metadata_file_format.cc
  report_metrics.cc
  settings.cc
  uuid.cc)
target_link_libraries(faultbay_client PUBLIC absl::base)
