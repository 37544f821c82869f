# fallback_bench: a crash handler's own crash to its committed report through the
# fallback process, against the main route (a client's fault to its committed report
# through a running handler) for a client of the handler's thread count, in the same
# run. Run it by hand, e.g.
#   scripts/wine_session.sh out/<dir> wine out/<dir>/bench/fallback_bench.exe --runs=5
add_executable(fallback_bench fallback_bench_win.cc
  "${CMAKE_SOURCE_DIR}/faultbay/handler/handler_test_client_win.cc")
target_link_libraries(fallback_bench PRIVATE kestrel_flags faultbay_client faultbay_util)
target_link_options(fallback_bench PRIVATE -municode)
file(RELATIVE_PATH _fallback_bench_kestrel "${CMAKE_CURRENT_BINARY_DIR}"
     "${CMAKE_BINARY_DIR}/bin/kestrel.exe")
string(REPLACE "/" "\\\\" _fallback_bench_kestrel "${_fallback_bench_kestrel}")
target_compile_definitions(fallback_bench PRIVATE
  "KESTREL_EXE_RELATIVE=L\"${_fallback_bench_kestrel}\"")
add_dependencies(fallback_bench kestrel)
