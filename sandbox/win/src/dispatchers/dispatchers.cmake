# The broker's answers to what its targets forward: the file-system and
# process-thread dispatchers (with the duplication of results into the target), the
# GDI and section dispatchers that install the section interceptions, and the set of
# dispatchers a broker serves. The end-to-end forwarding tests (a real target's
# interceptors against a real broker) live here too.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/duplicate_into_target_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/filesystem_dispatcher_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/forwarding_dispatchers_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/gdi_dispatcher_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/landing_folder_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/plain_file_name.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_thread_dispatcher_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/section_dispatcher_win.cc)

# The end-to-end file cases refuse the target's own calls through the refusal seam.
set(_kestrel_seam_forwarding_tests "")
if(KESTREL_FILE_REFUSAL_SEAM)
  set(_kestrel_seam_forwarding_tests ${CMAKE_CURRENT_LIST_DIR}/filesystem_forwarding_win_test.cc)
endif()
kestrel_test(sandbox_forwarding_tests
  SOURCES
    ${_kestrel_seam_forwarding_tests}
    ${CMAKE_CURRENT_SOURCE_DIR}/target/file_name_checks_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/filesystem_dispatcher_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/plain_file_name_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/process_thread_dispatcher_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/process_thread_forwarding_win_test.cc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)
