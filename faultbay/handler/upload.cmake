# The upload thread and the upload parameters taken from a stored dump.
target_sources(faultbay_handler PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crash_report_upload_thread.cc
  ${CMAKE_CURRENT_LIST_DIR}/minidump_to_upload_parameters.cc)
target_link_libraries(faultbay_handler PUBLIC absl::synchronization)

# The upload thread's tests send real reports to the local collection server: every
# test case runs under a wrapper that starts a fresh server on a free loopback port
# and hands its URL over in FAULTBAY_COLLECTION_SERVER.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_faultbay_upload_saved_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${Python3_EXECUTABLE};${CMAKE_SOURCE_DIR}/standins/with_collection_server.py;--;${_faultbay_upload_saved_emulator}")
kestrel_test(faultbay_upload_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crash_report_upload_thread_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/minidump_to_upload_parameters_test.cc
    ${CMAKE_SOURCE_DIR}/faultbay/client/database_test_util.cc
    ${CMAKE_SOURCE_DIR}/faultbay/snapshot/minidump/minidump_test_builder.cc
    ${CMAKE_SOURCE_DIR}/test/collection_server_client.cc
    ${CMAKE_CURRENT_LIST_DIR}/handler_test_util_win.cc
  LIBS faultbay_handler ws2_32)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_faultbay_upload_saved_emulator}")
# One case starts handlers (kestrel.exe from the build tree) on the test's database.
file(RELATIVE_PATH _upload_kestrel_relative "${CMAKE_CURRENT_BINARY_DIR}"
     "${CMAKE_BINARY_DIR}/bin/kestrel.exe")
string(REPLACE "/" "\\\\" _upload_kestrel_relative "${_upload_kestrel_relative}")
target_compile_definitions(faultbay_upload_tests PRIVATE
  "KESTREL_EXE_RELATIVE=L\"${_upload_kestrel_relative}\"")
add_dependencies(faultbay_upload_tests kestrel)
