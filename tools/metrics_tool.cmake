# metrics_dump: prints the histograms of a metrics file (.pma) as text bars.
add_library(metrics_tool_lib STATIC metrics_tool.cc)
target_link_libraries(metrics_tool_lib PUBLIC kestrel_flags kestrel_base)
add_executable(metrics_dump metrics_dump_main.cc)
target_link_libraries(metrics_dump PRIVATE kestrel_flags metrics_tool_lib)

kestrel_test(metrics_tool_tests
  SOURCES metrics_tool_test.cc
  LIBS metrics_tool_lib)
add_dependencies(metrics_tool_tests metrics_dump)
