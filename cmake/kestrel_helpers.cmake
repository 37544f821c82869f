# Helpers shared by every directory of the tree.

# kestrel_include_fragments(): includes every *.cmake file of the calling directory, in
# name order, so that each area of a directory keeps its own build list.
macro(kestrel_include_fragments)
  file(GLOB _kestrel_frags CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cmake")
  list(SORT _kestrel_frags)
  foreach(_frag IN LISTS _kestrel_frags)
    include("${_frag}")
  endforeach()
endmacro()

# kestrel_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TIMEOUT s]
#              [TEST_FILTER gtest-filter])
# A googletest executable run through Wine; every case becomes its own ctest test
# (with TEST_FILTER, only the cases it selects; a second gtest_discover_tests call can
# give the others properties of their own).
# The executable uses the shared test main (test/test_main.cc), which can also run it
# as a child process of itself (see test/child_process.h).
function(kestrel_test name)
  cmake_parse_arguments(T "" "TIMEOUT;TEST_FILTER" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kestrel_flags kestrel_test_support ${T_LIBS} gtest)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  set(_filter)
  if(T_TEST_FILTER)
    set(_filter TEST_FILTER "${T_TEST_FILTER}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "$<TARGET_FILE_DIR:${name}>"
    ${_filter}
    PROPERTIES ${_props})
endfunction()

# kestrel_area_library(NAME [DEPS lib...]): the static library of one directory. The
# directory's *.cmake fragments add their sources with target_sources(NAME ...), their
# tests with kestrel_test() and their own dependencies with target_link_libraries.
macro(kestrel_area_library name)
  cmake_parse_arguments(_A "" "" "DEPS" ${ARGN})
  add_library(${name} STATIC)
  target_link_libraries(${name} PUBLIC kestrel_flags ${_A_DEPS})
  kestrel_include_fragments()
  get_target_property(_srcs ${name} SOURCES)
  if(NOT _srcs)
    target_sources(${name} PRIVATE "${CMAKE_SOURCE_DIR}/cmake/empty.cc")
  endif()
endmacro()
