# The globals a broker fills in a target before it runs.
target_sources(kestrel_sandbox PRIVATE ${CMAKE_CURRENT_LIST_DIR}/target_variables_win.cc)
