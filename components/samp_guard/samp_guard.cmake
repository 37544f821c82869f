# The analysis of crashes caught by the sampling guard-page allocators: the state
# records and their rules (common/), and the crash handler's stream source with its
# protocol-buffer message (crash_handler/).

# crash_handler/crash.proto -> ${CMAKE_BINARY_DIR}/gen/components/samp_guard/crash_handler/crash.pb.{h,cc},
# compiled by the host's protoc (the same release as the lite runtime).
set(_samp_guard_proto "${CMAKE_CURRENT_LIST_DIR}/crash_handler/crash.proto")
set(_samp_guard_gen_dir "${CMAKE_BINARY_DIR}/gen/components/samp_guard/crash_handler")
set(_samp_guard_pb_cc "${_samp_guard_gen_dir}/crash.pb.cc")
set(_samp_guard_pb_h "${_samp_guard_gen_dir}/crash.pb.h")
file(MAKE_DIRECTORY "${_samp_guard_gen_dir}")
add_custom_command(
  OUTPUT "${_samp_guard_pb_cc}" "${_samp_guard_pb_h}"
  COMMAND "${PROTOC}" "--proto_path=${CMAKE_SOURCE_DIR}" "--cpp_out=${CMAKE_BINARY_DIR}/gen"
          "${_samp_guard_proto}"
  DEPENDS "${_samp_guard_proto}"
  COMMENT "protoc components/samp_guard/crash_handler/crash.proto"
  VERBATIM)
# Generated code follows protoc's habits, not the project's warning set.
set_source_files_properties("${_samp_guard_pb_cc}" PROPERTIES
  GENERATED TRUE
  COMPILE_OPTIONS "-Wno-error;-Wno-unused-parameter;-Wno-extra")

target_sources(samp_guard PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/common/allocator_state.cc
  ${CMAKE_CURRENT_LIST_DIR}/common/packed_stack_trace.cc
  ${CMAKE_CURRENT_LIST_DIR}/crash_handler/annotation_address.cc
  ${CMAKE_CURRENT_LIST_DIR}/crash_handler/crash_analysis_metrics.cc
  ${CMAKE_CURRENT_LIST_DIR}/crash_handler/crash_analyzer.cc
  ${CMAKE_CURRENT_LIST_DIR}/crash_handler/crash_handler.cc
  ${CMAKE_CURRENT_LIST_DIR}/crash_handler/signature_part.cc
  "${_samp_guard_pb_cc}")
target_link_libraries(samp_guard PUBLIC protobuf_lite absl::str_format)

# The rules, the decoder and the source against fixed snapshots (and a few child
# processes that hold the allocator's bytes).
kestrel_test(samp_guard_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/common/allocator_state_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/common/packed_stack_trace_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/crash_handler/annotation_address_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/crash_handler/crash_handler_test.cc
  LIBS samp_guard
  SUPPORT samp_guard_test_support faultbay_minidump_test_support)

# Real crashes of child processes through the handler's capture pipeline, in this
# process and in the handler role of kestrel.exe.
kestrel_test(samp_guard_capture_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_handler/crash_handler_capture_win_test.cc
  LIBS samp_guard faultbay_handler
  SUPPORT samp_guard_test_support faultbay_handler_test_support faultbay_minidump_test_support
  TIMEOUT 300)
# The tests start kestrel.exe from the build tree.
kestrel_build_tree_paths(samp_guard_capture_tests)
add_dependencies(samp_guard_capture_tests kestrel)
