# Process information, process memory and process suspension (the reading side of
# crash capture).
target_sources(faultbay_util PRIVATE
  process/process_memory.cc
  process/process_memory_range.cc
  process/process_memory_win.cc
  win/nt_internals_win.cc
  win/process_info_win.cc
  win/scoped_process_suspend_win.cc)

kestrel_test(process_tests
  SOURCES
    process/process_memory_win_test.cc
    win/process_info_win_test.cc
  LIBS faultbay_util
  SUPPORT faultbay_util_test_support)
