# The interception manager: recording a target's interceptions, the child patch
# description, the service thunk block and the patching of ntdll service stubs from
# outside; the interceptors that live in this executable and the target state they
# read.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/child_patch_description.cc
  ${CMAKE_CURRENT_LIST_DIR}/interception_installer_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/interceptors_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/service_stub_forms.cc
  ${CMAKE_CURRENT_LIST_DIR}/service_thunk_block.cc
  ${CMAKE_CURRENT_LIST_DIR}/target_state.cc)
target_link_libraries(kestrel_sandbox PUBLIC absl::function_ref)
# Interceptors can run before the runtime library is initialised: no stack-protector
# calls into it.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/interceptors_win.cc
  PROPERTIES COMPILE_OPTIONS "-fno-stack-protector")

# Reading a child patch description back, for the tests. The test-support library is
# declared by a fragment that comes later in name order, hence the deferred call.
cmake_language(DEFER CALL target_sources kestrel_sandbox_test_support PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/test/child_patch_description_reader.cc)

kestrel_test(sandbox_interception_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/child_patch_description_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/interception_installer_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/interceptors_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/service_stub_forms_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/service_thunk_block_test.cc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)

# The owner of regions allocated in another process, which the installer uses; its
# test joins the base tests.
target_sources(base_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/base/win/scoped_remote_allocation_win_test.cc)
