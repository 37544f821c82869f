# Process information, process memory and process suspension (the reading side of
# crash capture).
target_sources(faultbay_util PRIVATE
  process/process_memory.cc
  process/process_memory_range.cc
  process/process_memory_win.cc
  win/nt_internals_win.cc
  win/process_info_win.cc
  win/capture_phase_timer_win.cc
  win/scoped_process_suspend_win.cc)

kestrel_test(process_tests
  SOURCES
    process/process_memory_win_test.cc
    win/process_info_win_test.cc
  LIBS faultbay_util
  SUPPORT faultbay_util_test_support)

# A Wine deviation met by every capture's handle list: Wine's server dies when the
# system handle list is read while a live process holds no handle. The check runs in a
# Wine prefix of its own (its server's crash must not touch the other tests).
add_executable(empty_handle_table_wine_check win/empty_handle_table_wine_check_win.cc)
target_link_libraries(empty_handle_table_wine_check PRIVATE kestrel_flags)
add_test(NAME WineDeviation.SystemHandleListWithAnEmptyHandleTable
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/win/empty_handle_table_wine_check.sh"
          "${CMAKE_BINARY_DIR}" "$<TARGET_FILE:empty_handle_table_wine_check>")
set_tests_properties(WineDeviation.SystemHandleListWithAnEmptyHandleTable PROPERTIES
  TIMEOUT 300 LABELS slow)
