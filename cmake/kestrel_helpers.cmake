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

# kestrel_test(NAME SOURCES src... [LIBS lib...] [SUPPORT lib...] [LABELS label...]
#              [TIMEOUT s] [RUN_SERIAL] [COLLECTION_SERVER] [TEST_FILTER gtest-filter])
# A googletest executable run through Wine; every case becomes its own ctest test.
# The executable uses the shared test main (test/test_main_win.cc), which can also run it
# as a child process of itself (see test/child_process.h).
#   LIBS               libraries the tests link.
#   SUPPORT            test-support libraries of an area (the test/ folders), linked
#                      whole: the child-process entries they register (KESTREL_CHILD_MAIN)
#                      must be there even when no test names a symbol of theirs.
#   LABELS             ctest labels of every case (e.g. slow).
#   TIMEOUT            seconds per case (default 120).
#   RUN_SERIAL         every case runs alone.
#   COLLECTION_SERVER  every case (and the listing of the cases) runs under
#                      standins/with_collection_server.py, which starts a fresh local
#                      collection server on a free loopback port and hands its URL over
#                      in FAULTBAY_COLLECTION_SERVER.
#   TEST_FILTER        only the cases the gtest filter selects become tests here; a
#                      second gtest_discover_tests call can give the others properties
#                      of their own.
function(kestrel_test name)
  cmake_parse_arguments(T "RUN_SERIAL;COLLECTION_SERVER" "TIMEOUT;TEST_FILTER"
                        "SOURCES;LIBS;SUPPORT;LABELS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrel_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${T_SOURCES})
  set(_support "")
  foreach(_lib IN LISTS T_SUPPORT)
    list(APPEND _support "$<LINK_LIBRARY:WHOLE_ARCHIVE,${_lib}>")
  endforeach()
  target_link_libraries(${name} PRIVATE kestrel_flags kestrel_test_support ${_support} ${T_LIBS}
                        gtest)
  if(T_COLLECTION_SERVER)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
      "${Python3_EXECUTABLE};${CMAKE_SOURCE_DIR}/standins/with_collection_server.py;--;${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  if(T_RUN_SERIAL)
    list(APPEND _props RUN_SERIAL TRUE)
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

# kestrel_test_support_library(NAME SOURCES src... [DEPS lib...]): the test helpers of
# one area, from its test/ folder: built once, linked by the area's tests through
# kestrel_test(... SUPPORT NAME) and by the few programs that share them.
function(kestrel_test_support_library name)
  cmake_parse_arguments(S "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${S_SOURCES})
  target_link_libraries(${name} PUBLIC kestrel_flags ${S_DEPS})
endfunction()

# kestrel_build_tree_paths(TARGET): tells a program that starts kestrel.exe or lays out
# installs from the build tree where they are, relative to its own directory and in
# Windows form: KESTREL_EXE_RELATIVE (bin/kestrel.exe) and
# KESTREL_LAUNCHER_TEST_BIN_REL (bin/).
function(kestrel_build_tree_paths target)
  # bin/ is KESTREL_BIN_DIR, which quasar/app defines after some of the callers.
  get_target_property(_dir ${target} BINARY_DIR)
  file(RELATIVE_PATH _exe "${_dir}" "${CMAKE_BINARY_DIR}/bin/kestrel.exe")
  file(RELATIVE_PATH _bin "${_dir}" "${CMAKE_BINARY_DIR}/bin")
  string(REPLACE "/" "\\\\" _exe "${_exe}")
  string(REPLACE "/" "\\\\" _bin "${_bin}")
  target_compile_definitions(${target} PRIVATE
    "KESTREL_EXE_RELATIVE=L\"${_exe}\""
    "KESTREL_LAUNCHER_TEST_BIN_REL=L\"${_bin}\"")
endfunction()

# kestrel_area_library(NAME [DEPS lib...] [PIECES folder...]): the static library of one
# directory. The directory's *.cmake fragments add their sources with
# target_sources(NAME ...), their tests with kestrel_test() and their own dependencies
# with target_link_libraries. A directory split into sub-folders names them as PIECES:
# each folder's fragments are included after the directory's own, in the order given,
# and build into the same library (paths in them are relative to
# CMAKE_CURRENT_LIST_DIR; CMAKE_CURRENT_SOURCE_DIR stays the directory's).
macro(kestrel_area_library name)
  cmake_parse_arguments(_A "" "" "DEPS;PIECES" ${ARGN})
  add_library(${name} STATIC)
  target_link_libraries(${name} PUBLIC kestrel_flags ${_A_DEPS})
  kestrel_include_fragments()
  foreach(_piece IN LISTS _A_PIECES)
    file(GLOB _kestrel_piece_frags CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/${_piece}/*.cmake")
    if(NOT _kestrel_piece_frags)
      message(FATAL_ERROR "kestrel_area_library(${name}): no fragment in ${_piece}/")
    endif()
    list(SORT _kestrel_piece_frags)
    foreach(_frag IN LISTS _kestrel_piece_frags)
      include("${_frag}")
    endforeach()
  endforeach()
  get_target_property(_srcs ${name} SOURCES)
  if(NOT _srcs)
    target_sources(${name} PRIVATE "${CMAKE_SOURCE_DIR}/cmake/empty.cc")
  endif()
endmacro()
