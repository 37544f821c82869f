# The interception manager, broker side: recording a target's interceptions, the child
# patch description, the service thunk block and the patching of ntdll service stubs
# from outside. The interceptors themselves run in the target (target/).
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/child_patch_description.cc
  ${CMAKE_CURRENT_LIST_DIR}/interception_installer_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/service_stub_forms.cc
  ${CMAKE_CURRENT_LIST_DIR}/service_thunk_block.cc)
target_link_libraries(kestrel_sandbox PUBLIC absl::function_ref)

kestrel_test(sandbox_interception_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/child_patch_description_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/interception_installer_win_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/target/interceptors_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/service_stub_forms_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/service_thunk_block_test.cc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)

# The owner of regions allocated in another process, which the installer uses; its
# test joins the base tests.
target_sources(base_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/base/win/scoped_remote_allocation_win_test.cc)
