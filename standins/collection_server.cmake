# The local crash collection server (collection_server.py) that the upload tests, the
# benchmark and demonstrations send reports to, its per-test launcher
# (with_collection_server.py) and the server's own tests, which run on the host.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME CollectionServerTest
  COMMAND "${Python3_EXECUTABLE}" -m unittest -v collection_server_test
  WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
set_tests_properties(CollectionServerTest PROPERTIES TIMEOUT 120)
