# The target's section interceptions: the mapping interceptors that apply the child
# patch description (unloading modules, patching export tables into thunk blocks near
# each module), NtCreateSection answered from the inherited sections of PermitDllFile,
# the CreateThread interceptor, the GDI start-up replacements, the private heap they
# use, and the broker's GDI and section dispatchers that install them.
set(_section_interceptor_sources
  ${CMAKE_CURRENT_LIST_DIR}/child_patch_description_view.cc
  ${CMAKE_CURRENT_LIST_DIR}/create_thread_interceptor_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/gdi_interceptors_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/mapped_image_exports.cc
  ${CMAKE_CURRENT_LIST_DIR}/module_export_patcher_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/section_interceptors_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/target_heap_win.cc)
target_sources(kestrel_sandbox PRIVATE
  ${_section_interceptor_sources}
  ${CMAKE_CURRENT_LIST_DIR}/gdi_dispatcher_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/section_dispatcher_win.cc)
# Interceptor code runs before the runtime library is initialised (kernel32 itself is
# mapped through the mapping interceptor): no stack-protector calls, and no memcpy or
# memset calls made up by the compiler out of byte loops.
set_source_files_properties(${_section_interceptor_sources}
  PROPERTIES COMPILE_OPTIONS "-fno-stack-protector;-fno-tree-loop-distribute-patterns")

# A DLL with known exports that the tests' children load after start.
add_library(export_patch_test SHARED ${CMAKE_CURRENT_LIST_DIR}/test/export_patch_test_dll_win.cc)
set_target_properties(export_patch_test PROPERTIES PREFIX "" OUTPUT_NAME export_patch_test)
target_link_libraries(export_patch_test PRIVATE kestrel_flags)

kestrel_test(sandbox_section_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/child_patch_description_view_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mapped_image_exports_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/section_interceptors_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/target_heap_win_test.cc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)
add_dependencies(sandbox_section_tests export_patch_test)
