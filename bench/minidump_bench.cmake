# minidump_bench: a dump of a suspended 64-thread target with a large committed heap,
# by this program's snapshot and minidump writer against the platform's
# MiniDumpWriteDump of the same target, in the same run: time, file size, the ratio,
# and the writer's memory growth for two heap sizes. With --compare=copy, the capture
# (alone, as the handler's pipeline, and as the client waits for it through kestrel.exe)
# against a bare copy of the dump's memory ranges. Run it by hand, e.g.
#   scripts/wine_session.sh out/<dir> wine out/<dir>/bench/minidump_bench.exe
add_executable(minidump_bench minidump_bench_win.cc)
target_link_libraries(minidump_bench PRIVATE kestrel_flags faultbay_handler
  faultbay_handler_test_support faultbay_minidump dbghelp psapi)
target_link_options(minidump_bench PRIVATE -municode)
kestrel_build_tree_paths(minidump_bench)
add_dependencies(minidump_bench kestrel)
