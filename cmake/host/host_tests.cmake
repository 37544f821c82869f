# The portable unit tests, built from the same sources as in the cross build and run
# under the sanitizers. Cases that need Windows (child processes, the system's files
# and handles) stay in the cross build: their files are not listed here, or a
# HOST_FILTER leaves the cases out.
add_library(host_test_support STATIC
  ${R}/test/scoped_temp_dir_posix.cc
  ${R}/faultbay/minidump/test/test_snapshots.cc
  ${R}/faultbay/snapshot/minidump/test/minidump_test_builder.cc
  ${R}/components/samp_guard/test/allocator_image.cc
  ${R}/components/samp_guard/test/fake_process_memory.cc
  ${R}/components/samp_guard/test/packed_stack_trace_encoder.cc
  ${R}/quasar/app/test/fallback_dump_bytes.cc)
target_link_libraries(host_test_support PUBLIC host_samp_guard host_quasar GTest::gtest)

# kestrel_host_test(NAME SOURCES src... [HOST_FILTER gtest-filter]): one googletest
# executable; every case is its own ctest test, labelled "host".
function(kestrel_host_test name)
  cmake_parse_arguments(T "" "HOST_FILTER" "SOURCES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE host_test_support GTest::gtest_main)
  set(_filter)
  if(T_HOST_FILTER)
    set(_filter TEST_FILTER "${T_HOST_FILTER}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${_filter}
    PROPERTIES LABELS host TIMEOUT 120)
endfunction()

kestrel_host_test(host_base_tests SOURCES
  ${R}/base/metrics/histogram_segment_test.cc
  ${R}/base/metrics/histogram_test.cc)

kestrel_host_test(host_faultbay_tests SOURCES
  ${R}/faultbay/client/metadata_file_format_test.cc
  ${R}/faultbay/client/settings_record_test.cc
  ${R}/faultbay/client/simple_string_dictionary_test.cc
  ${R}/faultbay/handler/handler_option_parser_test.cc
  ${R}/faultbay/handler/minidump_to_upload_parameters_test.cc
  ${R}/faultbay/minidump/minidump_context_writer_test.cc
  ${R}/faultbay/minidump/minidump_faultbay_info_writer_test.cc
  ${R}/faultbay/minidump/minidump_handle_writer_test.cc
  ${R}/faultbay/minidump/minidump_misc_info_writer_test.cc
  ${R}/faultbay/minidump/minidump_module_writer_test.cc
  ${R}/faultbay/minidump/minidump_system_info_writer_test.cc
  ${R}/faultbay/minidump/minidump_thread_writer_test.cc
  ${R}/faultbay/minidump/minidump_writable_test.cc
  ${R}/faultbay/snapshot/capture_memory_test.cc
  ${R}/faultbay/snapshot/cpu_context_test.cc
  ${R}/faultbay/snapshot/minidump/process_snapshot_minidump_test.cc
  ${R}/faultbay/util/net/http_body_test.cc
  ${R}/faultbay/util/net/url_test.cc
  ${R}/faultbay/util/string_file_test.cc)

kestrel_host_test(host_samp_guard_tests SOURCES
  ${R}/components/samp_guard/common/allocator_state_test.cc
  ${R}/components/samp_guard/common/packed_stack_trace_test.cc
  ${R}/components/samp_guard/crash_handler/annotation_address_test.cc)

kestrel_host_test(host_quasar_tests SOURCES
  ${R}/quasar/app/child_module_version_test.cc
  ${R}/quasar/app/exit_callback_registry_test.cc
  ${R}/quasar/app/fallback_dump_format_test.cc
  ${R}/quasar/app/install_details_test.cc
  ${R}/quasar/app/sandbox_kind_test.cc
  ${R}/quasar/app/super_fast_hash_test.cc
  ${R}/quasar/app/unsigned_decimal_text_test.cc)

kestrel_host_test(host_triage_tests SOURCES
  ${R}/faultbay/triage/x64_stack_walker_test.cc)
target_link_libraries(host_triage_tests PRIVATE host_triage)

# Every program of this build keeps off the C library's 32-bit wide functions.
add_test(NAME HostBuild.NoThirtyTwoBitWideImports
  COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/check_wide_imports.sh"
          $<TARGET_FILE:host_base_tests> $<TARGET_FILE:host_faultbay_tests>
          $<TARGET_FILE:host_samp_guard_tests> $<TARGET_FILE:host_quasar_tests>
          $<TARGET_FILE:host_triage_tests>
          $<TARGET_FILE:host_sandbox_tests>)
set_tests_properties(HostBuild.NoThirtyTwoBitWideImports PROPERTIES LABELS host)
