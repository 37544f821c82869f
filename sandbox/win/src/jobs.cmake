# Jobs, alternate desktops and app containers.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/alternate_desktop_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_container_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/desktop_names.cc
  ${CMAKE_CURRENT_LIST_DIR}/job_limits.cc
  ${CMAKE_CURRENT_LIST_DIR}/job_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/known_capabilities.cc)
