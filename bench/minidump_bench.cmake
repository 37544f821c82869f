# minidump_bench: a dump of a suspended 64-thread target with a large committed heap,
# by this program's snapshot and minidump writer against the platform's
# MiniDumpWriteDump of the same target, in the same run: time, file size, the ratio,
# and the writer's memory growth for two heap sizes. Run it by hand, e.g.
#   scripts/wine_session.sh out/<dir> wine out/<dir>/bench/minidump_bench.exe
add_executable(minidump_bench minidump_bench_win.cc)
target_link_libraries(minidump_bench PRIVATE kestrel_flags faultbay_minidump dbghelp psapi)
target_link_options(minidump_bench PRIVATE -municode)
