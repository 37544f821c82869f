# policy_bench: one policy evaluation of a file request (20 file rules, 1,000 paths)
# against a plain case-insensitive matching of the same strings in the same run. Run
# it by hand, e.g.
#   scripts/wine_session.sh out/<dir> wine out/<dir>/bench/policy_bench.exe
add_executable(policy_bench policy_bench_win.cc)
target_link_libraries(policy_bench PRIVATE kestrel_flags kestrel_sandbox)
