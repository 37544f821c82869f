# Files: reader/writer interfaces, Windows file calls, directory listing, file-system
# helpers, in-memory files, secure random bytes.
target_sources(faultbay_util PRIVATE
  directory_reader_win.cc
  file_io.cc
  file_io_win.cc
  file_reader_win.cc
  file_writer_win.cc
  filesystem_win.cc
  secure_random_win.cc
  string_file.cc)
target_link_libraries(faultbay_util PUBLIC bcrypt)

kestrel_test(file_io_tests SOURCES string_file_test.cc LIBS faultbay_util)
