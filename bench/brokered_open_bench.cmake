# brokered_open_bench: a target's NtCreateFile carried out by its broker (interceptor,
# channel, the broker's rules, its own open, the handle duplicated back) against the
# broker's direct NtCreateFile of the same file plus one Ping1 round trip, in the same
# run. It refuses the target's own open through the refusal seam, so it exists only in
# builds that have it.
if(KESTREL_FILE_REFUSAL_SEAM)
  add_executable(brokered_open_bench brokered_open_bench_win.cc)
  target_link_libraries(brokered_open_bench PRIVATE kestrel_flags kestrel_sandbox)
  target_link_options(brokered_open_bench PRIVATE -municode)
endif()
