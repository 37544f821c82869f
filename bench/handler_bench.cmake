# handler_bench: a client's fault to its committed and to its uploaded report, through
# kestrel.exe as the crash handler, against dbghelp's MiniDumpWriteDump of the same
# client in the same run. Run it by hand, e.g.
#   scripts/wine_session.sh out/<dir> python3 standins/with_collection_server.py -- \
#     wine out/<dir>/bench/handler_bench.exe
add_executable(handler_bench handler_bench_win.cc)
target_link_libraries(handler_bench PRIVATE kestrel_flags faultbay_handler_test_support
  faultbay_client faultbay_util dbghelp psapi)
target_link_options(handler_bench PRIVATE -municode)
kestrel_build_tree_paths(handler_bench)
add_dependencies(handler_bench kestrel)
