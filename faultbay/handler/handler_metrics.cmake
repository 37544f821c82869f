# The handler's histograms and its session-end watcher.
target_sources(faultbay_handler PRIVATE
  handler_metrics.cc
  handler_session_end_watcher_win.cc)

kestrel_test(handler_metrics_tests SOURCES handler_metrics_test.cc LIBS faultbay_handler)
