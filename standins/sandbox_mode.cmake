# The sandbox mode of the stand-in main modules (main_module_standin_win.cc): the
# browser's sandboxed renderer, its broker delegate, and the renderer's operations and
# crash client.
# The sandbox is reached only through sandbox_api.h and the pointers of the record the
# executable hands over: no main module links the sandbox library.
set(_standin_sandbox_mode_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/renderer_crash_client_win.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/renderer_operations_win.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/sandboxed_renderer_launch_win.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/standin_broker_delegate_win.cc)
foreach(_module IN ITEMS quasar_standin quasar_renderer_standin demo_quasar_standin)
  target_sources(${_module} PRIVATE ${_standin_sandbox_mode_sources})
  target_link_libraries(${_module} PRIVATE absl::synchronization faultbay_handler_test_client)
endforeach()

# The mode's pieces on their own: the delegate, the renderer's operations and the
# browser's flow against a broker of the tests' own.
kestrel_test(standin_sandbox_mode_tests
  SOURCES
    ${_standin_sandbox_mode_sources}
    renderer_operations_win_test.cc
    sandboxed_renderer_launch_win_test.cc
    standin_broker_delegate_win_test.cc
  LIBS kestrel_base absl::synchronization faultbay_handler_test_client)

