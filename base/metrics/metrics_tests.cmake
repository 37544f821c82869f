# Tests of the histogram layer and the segment allocator (included by metrics.cmake).
kestrel_test(metrics_tests
  SOURCES metrics/persistent_memory_allocator_win_test.cc metrics/histogram_test.cc
          metrics/global_histogram_store_win_test.cc metrics/histogram_segment_test.cc
  LIBS kestrel_base)
