# What runs inside a target, possibly before its runtime library is initialised: the
# globals a broker fills in before the target runs (target state, system functions'
# table, original entry points), the IPC client and the shared section's mapping, the
# interceptors (files, threads, processes and tokens, sections, GDI, CreateThread) with
# their support, name checks and private heap, and the readers of the child patch
# description and of mapped images' export tables.
#
# The interceptors and what they reach are compiled with no stack-protector calls
# and no byte loops turned into memcpy or memset calls (neither the C runtime nor the
# import table may be used there).
set(_kestrel_target_sources
  ${CMAKE_CURRENT_LIST_DIR}/child_patch_description_view.cc
  ${CMAKE_CURRENT_LIST_DIR}/create_thread_interceptor_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_name_checks.cc
  ${CMAKE_CURRENT_LIST_DIR}/filesystem_interceptors_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/gdi_interceptors_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/interceptor_support_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/mapped_image_exports.cc
  ${CMAKE_CURRENT_LIST_DIR}/module_export_patcher_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_thread_interceptors_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/section_interceptors_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/target_heap_win.cc)
target_sources(kestrel_sandbox PRIVATE
  ${_kestrel_target_sources}
  ${CMAKE_CURRENT_LIST_DIR}/interceptors_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/ipc_client_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/target_shared_memory_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/target_state.cc
  ${CMAKE_CURRENT_LIST_DIR}/target_variables_win.cc)
# The file interceptors' refusal seam, in builds that are not official only.
if(KESTREL_FILE_REFUSAL_SEAM)
  list(APPEND _kestrel_target_sources ${CMAKE_CURRENT_LIST_DIR}/file_refusal_seam_win.cc)
  target_sources(kestrel_sandbox PRIVATE ${CMAKE_CURRENT_LIST_DIR}/file_refusal_seam_win.cc)
  target_compile_definitions(kestrel_sandbox PUBLIC KESTREL_FILE_REFUSAL_SEAM=1)
else()
  target_compile_definitions(kestrel_sandbox PUBLIC KESTREL_FILE_REFUSAL_SEAM=0)
endif()
set_source_files_properties(${_kestrel_target_sources}
  PROPERTIES COMPILE_OPTIONS "-fno-stack-protector;-fno-tree-loop-distribute-patterns")

# The file interceptors compiled as an official build compiles them, beside this
# build's own: the check below shows that the official object refers to nothing of the
# seam, and that this build's does (so that the check can see a reference at all).
add_library(kestrel_official_file_interceptors OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/filesystem_interceptors_win.cc)
target_include_directories(kestrel_official_file_interceptors PRIVATE
  $<TARGET_PROPERTY:kestrel_sandbox,INCLUDE_DIRECTORIES>)
target_compile_definitions(kestrel_official_file_interceptors PRIVATE
  KESTREL_FILE_REFUSAL_SEAM=0)
target_compile_options(kestrel_official_file_interceptors PRIVATE
  -fno-stack-protector -fno-tree-loop-distribute-patterns)
target_link_libraries(kestrel_official_file_interceptors PRIVATE kestrel_flags kestrel_base)
if(KESTREL_FILE_REFUSAL_SEAM)
  add_test(NAME OfficialFileInterceptorsReadNoRefusalSeam
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/test/refusal_seam_symbols_check.sh"
            "${CMAKE_NM}" "$<TARGET_OBJECTS:kestrel_official_file_interceptors>"
            "$<TARGET_OBJECTS:kestrel_sandbox>"
    COMMAND_EXPAND_LISTS)
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/interceptors_win.cc
  PROPERTIES COMPILE_OPTIONS "-fno-stack-protector")

# A DLL with known exports that the tests' children load after start.
add_library(export_patch_test SHARED ${CMAKE_CURRENT_SOURCE_DIR}/test/export_patch_test_dll_win.cc)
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
