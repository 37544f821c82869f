# faultbay_database_tool: lists and manages a crash report database.
add_library(faultbay_database_tool_lib STATIC database_tool.cc)
target_link_libraries(faultbay_database_tool_lib PUBLIC faultbay_client kestrel_base)
add_executable(faultbay_database_tool database_tool_main.cc)
target_link_libraries(faultbay_database_tool PRIVATE kestrel_flags faultbay_database_tool_lib
  shell32)

kestrel_test(database_tool_tests
  SOURCES database_tool_test.cc
          ${CMAKE_SOURCE_DIR}/faultbay/client/database_test_util.cc
  LIBS faultbay_database_tool_lib)
add_dependencies(database_tool_tests faultbay_database_tool)
