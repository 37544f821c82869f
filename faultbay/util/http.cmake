# HTTP transport and request bodies for report uploads, and the interval worker that
# runs the upload and pruning passes.
target_sources(faultbay_util PRIVATE
  net/http_body.cc
  net/http_body_gzip.cc
  net/http_multipart_builder.cc
  net/http_transport.cc
  net/http_transport_win.cc
  net/url.cc
  thread/interval_worker_win.cc)
target_link_libraries(faultbay_util PUBLIC ZLIB::ZLIB winhttp version)

# The transport tests talk to the local collection server: every test case runs under
# a wrapper that starts a fresh server on a free loopback port and hands its URL over
# in FAULTBAY_COLLECTION_SERVER.
set(_faultbay_http_saved_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${Python3_EXECUTABLE};${CMAKE_SOURCE_DIR}/standins/with_collection_server.py;--;${_faultbay_http_saved_emulator}")
kestrel_test(faultbay_http_tests
  SOURCES
    net/http_body_test.cc
    net/http_multipart_builder_test.cc
    net/http_transport_win_test.cc
    net/url_test.cc
    thread/interval_worker_win_test.cc
    ${CMAKE_SOURCE_DIR}/test/collection_server_client_win.cc
  LIBS faultbay_util ws2_32)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_faultbay_http_saved_emulator}")
