# fallback_bench: a crash handler's own crash to its committed report through the
# fallback process, against the main route (a client's fault to its committed report
# through a running handler) for a client of the handler's thread count, in the same
# run. Run by scripts/bench.sh, or by hand, e.g.
#   scripts/wine_session.sh out/<dir> wine out/<dir>/bench/fallback_bench.exe --runs=5
add_executable(fallback_bench fallback_bench_win.cc)
target_link_libraries(fallback_bench PRIVATE kestrel_flags faultbay_handler_test_support
  faultbay_client faultbay_util)
target_link_options(fallback_bench PRIVATE -municode)
kestrel_build_tree_paths(fallback_bench)
add_dependencies(fallback_bench kestrel)
