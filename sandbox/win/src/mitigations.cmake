# Process mitigations.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/process_mitigations.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_mitigations_win.cc)
