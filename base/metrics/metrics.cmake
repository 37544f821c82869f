# Histograms and the persistent segment allocator (part of kestrel_base).
target_sources(kestrel_base PRIVATE
  metrics/bucket_ranges.cc
  metrics/dummy_histogram.cc
  metrics/file_segment_allocator_win.cc
  metrics/global_histogram_store.cc
  metrics/global_histogram_store_win.cc
  metrics/histogram.cc
  metrics/histogram_base.cc
  metrics/histogram_segment.cc
  metrics/memory_mapped_file_win.cc
  metrics/metrics_hashes_win.cc
  metrics/persistent_memory_allocator.cc
  metrics/persistent_sample_map.cc
  metrics/sample_vector.cc
  metrics/sparse_histogram.cc
  metrics/statistics_recorder.cc)
target_link_libraries(kestrel_base PUBLIC ZLIB::ZLIB bcrypt)

include(metrics/metrics_tests.cmake)
