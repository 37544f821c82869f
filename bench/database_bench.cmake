# database_bench: metadata rewrite cost of the report database against a plain file
# write of the same size.
add_executable(database_bench database_bench_win.cc)
target_link_libraries(database_bench PRIVATE kestrel_flags faultbay_client)
