# Jobs, alternate desktops and app containers.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/alternate_desktop_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_container_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/desktop_names.cc
  ${CMAKE_CURRENT_LIST_DIR}/job_limits.cc
  ${CMAKE_CURRENT_LIST_DIR}/job_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/known_capabilities.cc)

kestrel_test(sandbox_jobs_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/alternate_desktop_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/app_container_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/desktop_names_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/job_limits_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/job_win_test.cc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)
