# HTTP transport and request bodies for report uploads, and the interval worker that
# runs the upload and pruning passes.
target_sources(faultbay_util PRIVATE
  net/http_body.cc
  net/http_body_gzip.cc
  net/http_multipart_builder.cc
  net/http_transport.cc
  net/http_transport_win.cc
  net/winhttp_exchange_win.cc
  net/url.cc
  thread/interval_worker_win.cc)
target_link_libraries(faultbay_util PUBLIC ZLIB::ZLIB winhttp version)

# The transport tests talk to the local collection server.
kestrel_test(faultbay_http_tests
  SOURCES
    net/http_body_test.cc
    net/http_multipart_builder_test.cc
    net/http_transport_win_test.cc
    net/url_test.cc
    thread/interval_worker_win_test.cc
  LIBS faultbay_util
  COLLECTION_SERVER)
