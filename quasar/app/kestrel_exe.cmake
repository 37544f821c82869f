# kestrel.exe: the one executable of every browser process. It imports the sibling
# library quasar_elf.dll (which ships outside it), delay-loads the system DLLs that
# start-up does not need, and carries its version resource.
#
# Output layout (bin/ of the build tree):
#   bin/kestrel.exe
#   bin/quasar_elf.dll              put there by the stand-ins (standins/modules.cmake)
#   bin/<version>/quasar.dll        likewise
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/kestrel_version.h" _kestrel_version_line
     REGEX "#define KESTREL_VERSION_STRING ")
string(REGEX MATCH "\"([0-9.]+)\"" _kestrel_version_match "${_kestrel_version_line}")
set(KESTREL_PRODUCT_VERSION "${CMAKE_MATCH_1}" CACHE INTERNAL "version directory of the main modules")
set(KESTREL_BIN_DIR "${CMAKE_BINARY_DIR}/bin" CACHE INTERNAL "where kestrel.exe and its modules go")
# KESTREL_OFFICIAL_BUILD and KESTREL_FILE_REFUSAL_SEAM: the top-level CMakeLists.txt.

find_program(KESTREL_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
find_program(KESTREL_NM NAMES x86_64-w64-mingw32-nm nm REQUIRED)

set(_importlib_dir "${CMAKE_CURRENT_BINARY_DIR}/importlibs")
file(MAKE_DIRECTORY "${_importlib_dir}/delay")

# The sibling library's import library, from its list of functions.
add_custom_command(
  OUTPUT "${_importlib_dir}/libquasar_elf.a"
  COMMAND "${KESTREL_DLLTOOL}" --input-def "${CMAKE_CURRENT_SOURCE_DIR}/quasar_elf.def"
          --dllname quasar_elf.dll --output-lib "${_importlib_dir}/libquasar_elf.a"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/quasar_elf.def"
  COMMENT "import library of quasar_elf.dll")

# Delay-load import libraries of the system DLLs.
set(_delay_libs "")
foreach(_dll IN ITEMS USER32 SHELL32 ADVAPI32 VERSION WINHTTP DBGHELP WINMM BCRYPT)
  string(TOLOWER "${_dll}" _lower)
  find_library(_import_lib_${_lower} NAMES ${_lower} REQUIRED NO_CACHE)
  set(_out "${_importlib_dir}/delay/lib${_lower}.a")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND "${CMAKE_COMMAND}" -DNM=${KESTREL_NM} -DDLLTOOL=${KESTREL_DLLTOOL}
            -DIMPORT_LIB=${_import_lib_${_lower}} -DDLL_NAME=${_dll}.dll
            -DDEF_FILE=${_importlib_dir}/${_lower}_delay.def -DOUTPUT=${_out}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/make_delay_import_lib.cmake-script"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/make_delay_import_lib.cmake-script"
    COMMENT "delay-load import library of ${_dll}.dll")
  list(APPEND _delay_libs "${_out}")
endforeach()
add_custom_target(kestrel_import_libs DEPENDS "${_importlib_dir}/libquasar_elf.a" ${_delay_libs})

add_executable(kestrel WIN32
  "${CMAKE_CURRENT_SOURCE_DIR}/quasar_exe_main_win.cc"
  "${CMAKE_CURRENT_SOURCE_DIR}/kestrel_exe.rc")
set_target_properties(kestrel PROPERTIES
  OUTPUT_NAME kestrel
  RUNTIME_OUTPUT_DIRECTORY "${KESTREL_BIN_DIR}")
if(KESTREL_OFFICIAL_BUILD)
  set_property(SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/kestrel_exe.rc" APPEND PROPERTY
               COMPILE_DEFINITIONS "KESTREL_OFFICIAL_BUILD=1")
endif()
add_dependencies(kestrel kestrel_import_libs)
# Test and development builds export the file interceptors' refusal record for the
# stand-in browser's made refusal (standins/sandboxed_renderer_launch_win.h).
if(KESTREL_FILE_REFUSAL_SEAM)
  target_sources(kestrel PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/file_refusal_export_win.cc")
endif()
# Section data aligned to pages in the file: a loader can then map the image straight
# from the file instead of copying every section (Wine copies a 0x200-aligned image,
# debug sections included, at each start; see bench/launcher_bench_win.cc).
target_link_options(kestrel PRIVATE -municode -Wl,--file-alignment,0x1000)
# The delay-load libraries carry the ordinary libraries' names (libuser32.a, ...) in a
# directory searched first: every -luser32 of every library linked into kestrel.exe
# then resolves to the delay-load thunks, whatever its place on the link line.
target_link_directories(kestrel BEFORE PRIVATE "${_importlib_dir}/delay")
set_property(TARGET kestrel APPEND PROPERTY LINK_DEPENDS ${_delay_libs}
             "${_importlib_dir}/libquasar_elf.a")
target_link_libraries(kestrel PRIVATE
  kestrel_flags
  quasar_app
  faultbay_handler faultbay_minidump faultbay_snapshot faultbay_client faultbay_util
  samp_guard kestrel_sandbox kestrel_base
  "${_importlib_dir}/libquasar_elf.a")
