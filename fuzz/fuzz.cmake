# The libFuzzer targets of the host build (cmake/host/CMakeLists.txt includes this),
# one per parser of outside input. Each fuzz/NAME_fuzzer.cc is a program
# NAME_fuzzer; fuzz/corpus/NAME/ is its seed corpus (made by the product:
# fuzz/make_corpus.cc), fuzz/dict/NAME.dict its dictionary where the format has magic
# values, fuzz/regressions/NAME/ every input that ever found a fault. The host tests
# replay the corpus and the regressions of every target (ctest: Fuzz.NAME.Replay).
set(KESTREL_FUZZ_DIR "${KESTREL_ROOT}/fuzz")
set(KESTREL_FUZZ_TARGETS "" CACHE INTERNAL "")

# kestrel_fuzzer(NAME LIBS lib...)
function(kestrel_fuzzer name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name}_fuzzer "${KESTREL_FUZZ_DIR}/${name}_fuzzer.cc")
  target_link_libraries(${name}_fuzzer PRIVATE ${F_LIBS})
  target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  set(_inputs)
  foreach(_dir corpus regressions)
    if(IS_DIRECTORY "${KESTREL_FUZZ_DIR}/${_dir}/${name}")
      list(APPEND _inputs "${KESTREL_FUZZ_DIR}/${_dir}/${name}")
    endif()
  endforeach()
  if(_inputs)
    add_test(NAME Fuzz.${name}.Replay COMMAND ${name}_fuzzer -runs=0 ${_inputs})
    set_tests_properties(Fuzz.${name}.Replay PROPERTIES LABELS "host;fuzz-replay" TIMEOUT 300)
  endif()
  set(KESTREL_FUZZ_TARGETS ${KESTREL_FUZZ_TARGETS} ${name} CACHE INTERNAL "")
endfunction()

kestrel_fuzzer(metadata_file_format LIBS host_faultbay)
kestrel_fuzzer(settings_file LIBS host_faultbay)
kestrel_fuzzer(minidump_reader LIBS host_faultbay)
kestrel_fuzzer(handler_option_parser LIBS host_faultbay)
kestrel_fuzzer(command_line LIBS host_base)
kestrel_fuzzer(fallback_dump_format LIBS host_quasar)
kestrel_fuzzer(histogram_segment LIBS host_base)
kestrel_fuzzer(packed_stack_trace LIBS host_test_support)
kestrel_fuzzer(samp_guard_allocator_state LIBS host_samp_guard)
kestrel_fuzzer(samp_guard_crash_analysis LIBS host_test_support)
kestrel_fuzzer(faultbay_info_reader LIBS host_faultbay)
kestrel_fuzzer(url_and_http_answer LIBS host_faultbay)
kestrel_fuzzer(policy_evaluator LIBS host_sandbox)
kestrel_fuzzer(ipc_request LIBS host_sandbox)
kestrel_fuzzer(child_patch_description_view LIBS host_sandbox)
kestrel_fuzzer(mapped_image_exports LIBS host_sandbox)
kestrel_fuzzer(service_stub_forms LIBS host_sandbox)
kestrel_fuzzer(json_writer LIBS host_sandbox)
kestrel_fuzzer(environment_filter LIBS host_sandbox)
kestrel_fuzzer(sid LIBS host_sandbox)
kestrel_fuzzer(dacl_condition LIBS host_sandbox)
kestrel_fuzzer(dump_triage LIBS host_triage host_samp_guard)

# The list of targets, for scripts/fuzz.sh.
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.txt" CONTENT "$<JOIN:${KESTREL_FUZZ_TARGETS},\n>\n")

add_executable(make_corpus "${KESTREL_FUZZ_DIR}/make_corpus.cc")
target_link_libraries(make_corpus PRIVATE host_test_support host_sandbox host_triage)
