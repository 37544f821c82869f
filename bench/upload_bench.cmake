# upload_bench: the gzip multipart upload body of a large dump against zlib's own
# deflate of the same bytes, throughput and peak memory. Run it by hand, e.g.
#   python3 standins/with_collection_server.py -- wine out/<dir>/bench/upload_bench.exe
add_executable(upload_bench upload_bench_win.cc)
target_link_libraries(upload_bench PRIVATE kestrel_flags faultbay_util psapi)
target_link_options(upload_bench PRIVATE -municode)
