# histogram_bench: cost of one histogram sample against one atomic add, alone and
# from 8 threads.
add_executable(histogram_bench histogram_bench.cc)
target_link_libraries(histogram_bench PRIVATE kestrel_flags kestrel_base)
