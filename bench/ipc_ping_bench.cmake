# ipc_ping_bench: one Ping1 round trip over a target's IPC channel against a bare
# cross-process event ping-pong (SignalObjectAndWait) between the same two processes in
# the same run.
add_executable(ipc_ping_bench ipc_ping_bench_win.cc)
target_link_libraries(ipc_ping_bench PRIVATE kestrel_flags kestrel_sandbox)
target_link_options(ipc_ping_bench PRIVATE -municode)
