# Process reader, PE image and annotation readers, and the process snapshot.
target_sources(faultbay_snapshot PRIVATE
  bounded_range.cc
  capture_memory.cc
  cpu_context.cc
  faultbay_types/faultbay_info_reader.cc
  memory_snapshot_generic.cc
  win/capture_memory_delegate_win.cc
  win/cpu_context_win.cc
  win/exception_snapshot_win.cc
  win/module_snapshot_win.cc
  win/pe_image_annotations_reader_win.cc
  win/pe_image_reader_win.cc
  win/pe_image_resource_reader_win.cc
  win/process_reader_win.cc
  win/process_snapshot_win.cc
  win/process_subrange_reader_win.cc
  win/system_snapshot_win.cc
  win/thread_snapshot_win.cc)
target_link_libraries(faultbay_snapshot PUBLIC version advapi32)

# The snapshot tests' helper (win/test/): the target process started and read back.
kestrel_test_support_library(faultbay_snapshot_test_support
  SOURCES win/test/test_target_win.cc
  DEPS faultbay_snapshot kestrel_test_support)

# Test programs: a target process with known content, the module it loads and a
# module it loads and unloads again. They are built beside the test executable.
add_library(snapshot_test_module SHARED
  win/test/snapshot_test_module_win.cc
  win/test/snapshot_test_module_win.rc)
set_target_properties(snapshot_test_module PROPERTIES PREFIX "" OUTPUT_NAME snapshot_test_module)
target_link_libraries(snapshot_test_module PRIVATE kestrel_flags)

add_library(snapshot_test_unload SHARED win/test/snapshot_test_unload_win.cc)
set_target_properties(snapshot_test_unload PROPERTIES PREFIX "" OUTPUT_NAME snapshot_test_unload)
target_link_libraries(snapshot_test_unload PRIVATE kestrel_flags)

add_executable(snapshot_test_target
  win/test/snapshot_test_target_win.cc
  win/test/snapshot_test_spin_win.S)
target_link_libraries(snapshot_test_target PRIVATE kestrel_flags snapshot_test_module shell32)

kestrel_test(snapshot_tests
  SOURCES
    capture_memory_test.cc
    cpu_context_test.cc
    memory_snapshot_generic_test.cc
    win/pe_image_annotations_reader_win_test.cc
    win/pe_image_fuzz_win_test.cc
    win/pe_image_reader_win_test.cc
    win/process_reader_win_test.cc
    win/process_snapshot_win_test.cc
    win/system_snapshot_win_test.cc
  LIBS faultbay_snapshot
  SUPPORT faultbay_snapshot_test_support)
add_dependencies(snapshot_tests snapshot_test_target snapshot_test_unload)
target_compile_definitions(snapshot_tests PRIVATE PE_IMAGE_FUZZ_ITERATIONS=100)

# The long runs of the same tests.
kestrel_test(snapshot_slow_tests
  SOURCES
    win/pe_image_fuzz_win_test.cc
  LIBS faultbay_snapshot
  SUPPORT faultbay_snapshot_test_support
  LABELS slow
  TIMEOUT 600)
target_compile_definitions(snapshot_slow_tests PRIVATE PE_IMAGE_FUZZ_ITERATIONS=1000)
add_dependencies(snapshot_slow_tests snapshot_test_target snapshot_test_unload)
