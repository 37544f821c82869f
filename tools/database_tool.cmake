# faultbay_database_tool: lists and manages a crash report database.
add_library(faultbay_database_tool_lib STATIC database_tool.cc database_tool_triage_win.cc)
target_link_libraries(faultbay_database_tool_lib PUBLIC faultbay_client faultbay_triage
  kestrel_base)
add_executable(faultbay_database_tool database_tool_main_win.cc)
target_link_libraries(faultbay_database_tool PRIVATE kestrel_flags faultbay_database_tool_lib
  shell32)

kestrel_test(database_tool_tests
  SOURCES database_tool_test.cc
  LIBS faultbay_database_tool_lib
  SUPPORT faultbay_client_test_support)
add_dependencies(database_tool_tests faultbay_database_tool)
