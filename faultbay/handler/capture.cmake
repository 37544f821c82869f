# The capture pipeline: the exception handler server's delegate, the extension-stream
# sources and the process stability report with its protocol-buffer message.

# stability_report.proto -> ${CMAKE_BINARY_DIR}/gen/faultbay/handler/stability_report.pb.{h,cc},
# compiled by the host's protoc (the same release as the lite runtime).
set(_capture_proto "${CMAKE_CURRENT_LIST_DIR}/stability_report.proto")
set(_capture_gen_dir "${CMAKE_BINARY_DIR}/gen/faultbay/handler")
set(_capture_pb_cc "${_capture_gen_dir}/stability_report.pb.cc")
set(_capture_pb_h "${_capture_gen_dir}/stability_report.pb.h")
file(MAKE_DIRECTORY "${_capture_gen_dir}")
add_custom_command(
  OUTPUT "${_capture_pb_cc}" "${_capture_pb_h}"
  COMMAND "${PROTOC}" "--proto_path=${CMAKE_SOURCE_DIR}" "--cpp_out=${CMAKE_BINARY_DIR}/gen"
          "${_capture_proto}"
  DEPENDS "${_capture_proto}"
  COMMENT "protoc faultbay/handler/stability_report.proto"
  VERBATIM)
# Generated code follows protoc's habits, not the project's warning set.
set_source_files_properties("${_capture_pb_cc}" PROPERTIES
  GENERATED TRUE
  COMPILE_OPTIONS "-Wno-error;-Wno-unused-parameter;-Wno-extra")

target_sources(faultbay_handler PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/win/crash_report_exception_handler_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/win/process_stability_source_win.cc
  "${_capture_pb_cc}")
target_link_libraries(faultbay_handler PUBLIC protobuf_lite)

set(_capture_heavy_cases
    "CrashReportExceptionHandlerTest.IndirectMemoryOverAManyRegionMapIsCapturedInTime:CrashReportExceptionHandlerTest.ExtraRangesBeyondTheDumpBudgetAreLeftOut")
kestrel_test(capture_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/win/crash_report_exception_handler_win_test.cc
  LIBS faultbay_handler dbghelp psapi
  SUPPORT faultbay_minidump_test_support
  TEST_FILTER "-${_capture_heavy_cases}")
# Captures of clients with 20,000 memory regions or half a GiB of declared memory keep
# the one wineserver of the test run busy for seconds (under Wine every query of
# another process's memory map is a server round trip into that process); beside other
# tests they can miss the client's own one-minute wait. They run alone.
gtest_discover_tests(capture_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY "$<TARGET_FILE_DIR:capture_tests>"
  TEST_FILTER "${_capture_heavy_cases}"
  PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

# lldb, a host program, opens the reports of the hostile clients above. Runs outside
# Wine itself; the script starts the Wine tests that keep the dumps.
add_test(NAME CaptureHostileDumpLldbCheck
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/win/hostile_dump_lldb_check.sh"
          "$<TARGET_FILE:capture_tests>" "${CMAKE_CURRENT_BINARY_DIR}/hostile_lldb_check")
set_tests_properties(CaptureHostileDumpLldbCheck PROPERTIES TIMEOUT 600)
