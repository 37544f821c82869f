# The minidump reader: stored dumps read back for their upload parameters.
target_sources(faultbay_snapshot PRIVATE
  minidump/minidump_annotation_reader.cc
  minidump/minidump_file_source.cc
  minidump/minidump_simple_string_dictionary_reader.cc
  minidump/minidump_string_list_reader.cc
  minidump/minidump_string_reader.cc
  minidump/module_snapshot_minidump.cc
  minidump/process_snapshot_minidump.cc)

kestrel_test(faultbay_minidump_reader_tests
  SOURCES
    minidump/minidump_reader_robustness_win_test.cc
    minidump/process_snapshot_minidump_test.cc
  LIBS faultbay_minidump faultbay_snapshot
  SUPPORT faultbay_minidump_reader_test_support)

# The reader's test helper (minidump/test/): dumps assembled stream by stream.
kestrel_test_support_library(faultbay_minidump_reader_test_support
  SOURCES minidump/test/minidump_test_builder.cc
  DEPS faultbay_snapshot kestrel_test_support)
