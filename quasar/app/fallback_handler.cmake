# The fallback crash handler: arming it in the crash handler, its filter and launcher,
# and the fallback process that dumps a crashed crash handler into its database.
target_sources(quasar_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fallback_dump_format.cc
  ${CMAKE_CURRENT_LIST_DIR}/fallback_dump_writer_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/fallback_exception_filter_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/fallback_handler_main_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/fallback_launcher_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/fallback_request_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/unsigned_decimal_text.cc)
# dbghelp is delay-loaded in kestrel.exe (kestrel_exe.cmake): only the fallback process
# loads it, at its first MiniDumpWriteDump.
target_link_libraries(quasar_app PUBLIC faultbay_client dbghelp)

kestrel_test(fallback_handler_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fallback_dump_format_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fallback_launcher_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/unsigned_decimal_text_test.cc
  LIBS quasar_app
  SUPPORT quasar_app_test_support)
# Real crash handlers crashing, and the fallback process's exit codes: each case starts
# kestrel.exe (a dump of a crashed handler takes a few seconds under Wine).
kestrel_test(fallback_handler_win_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fallback_handler_win_test.cc
  LIBS quasar_app
  SUPPORT quasar_app_test_support
  TIMEOUT 600)
foreach(_t IN ITEMS fallback_handler_tests fallback_handler_win_tests)
  kestrel_build_tree_paths(${_t})
  add_dependencies(${_t} kestrel quasar_elf_standin quasar_standin quasar_renderer_standin)
endforeach()

# lldb, a host program, opens the fallback dump of a crashed handler that the Wine test
# above keeps, and must find the crashing thread stopped in the handler's fault.
add_test(NAME FallbackLldbCheck
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/fallback_lldb_check.sh"
          "$<TARGET_FILE:fallback_handler_win_tests>" "${CMAKE_CURRENT_BINARY_DIR}/fallback_lldb_check")
set_tests_properties(FallbackLldbCheck PROPERTIES TIMEOUT 600)
