# The test helpers of the guard-page analysis (test/): allocator and detector images
# with known records, a fake process memory, a stack-trace encoder and the crashing
# client that holds a real pool.
kestrel_test_support_library(samp_guard_test_support
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test/allocator_crash_client_win.cc
    ${CMAKE_CURRENT_LIST_DIR}/test/allocator_image.cc
    ${CMAKE_CURRENT_LIST_DIR}/test/fake_process_memory.cc
    ${CMAKE_CURRENT_LIST_DIR}/test/packed_stack_trace_encoder.cc
  DEPS samp_guard faultbay_snapshot kestrel_test_support)
