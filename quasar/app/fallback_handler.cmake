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
