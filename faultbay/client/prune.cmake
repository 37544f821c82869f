# Pruning of the report database: the rules, the pass and the daily pruning thread.
target_sources(faultbay_client PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/prune_crash_reports.cc
  ${CMAKE_CURRENT_LIST_DIR}/prune_thread.cc)

kestrel_test(faultbay_prune_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/prune_crash_reports_win_test.cc
  LIBS faultbay_client
  SUPPORT faultbay_client_test_support)
