# Stand-ins for the modules that ship beside kestrel.exe: the sibling library
# quasar_elf.dll and the main modules quasar.dll / quasar_renderer.dll.
#
# After a build, bin/ holds a runnable install:
#   bin/kestrel.exe, bin/quasar_elf.dll, bin/<version>/quasar.dll
# and bin/standins/ a pristine copy of every stand-in, from which tests lay out
# installs of their own.
set(_standin_dir "${KESTREL_BIN_DIR}/standins")
set(_version_dir "${KESTREL_BIN_DIR}/${KESTREL_PRODUCT_VERSION}")

add_library(quasar_elf_standin SHARED quasar_elf_standin_win.cc)
# No stand-in's import library is used; they go aside so that other modules of the same
# name elsewhere in this directory never clash with them.
set(_standin_implib_dir "${CMAKE_CURRENT_BINARY_DIR}/standin_implibs")
set_target_properties(quasar_elf_standin PROPERTIES OUTPUT_NAME quasar_elf PREFIX ""
  ARCHIVE_OUTPUT_DIRECTORY "${_standin_implib_dir}")
target_link_libraries(quasar_elf_standin PRIVATE kestrel_flags shell32)
add_custom_command(TARGET quasar_elf_standin POST_BUILD
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_standin_dir}"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:quasar_elf_standin>" "${_standin_dir}/"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:quasar_elf_standin>" "${KESTREL_BIN_DIR}/")

foreach(_module IN ITEMS quasar quasar_renderer)
  if(_module STREQUAL "quasar")
    set(_entry QuasarMain)
  else()
    set(_entry QuasarRendererMain)
  endif()
  # The payload reader is linked in: the real main module has its own copy of it.
  add_library(${_module}_standin SHARED main_module_standin_win.cc)
  set_target_properties(${_module}_standin PROPERTIES OUTPUT_NAME ${_module} PREFIX ""
    ARCHIVE_OUTPUT_DIRECTORY "${_standin_implib_dir}")
  target_compile_definitions(${_module}_standin PRIVATE KESTREL_STANDIN_ENTRY=${_entry})
  target_link_libraries(${_module}_standin PRIVATE kestrel_flags quasar_install_details
    kestrel_base user32)
  add_custom_command(TARGET ${_module}_standin POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_standin_dir}"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:${_module}_standin>" "${_standin_dir}/")
endforeach()
add_custom_command(TARGET quasar_standin POST_BUILD
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_version_dir}"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:quasar_standin>" "${_version_dir}/")

# Building kestrel.exe gives a runnable install.
add_dependencies(kestrel quasar_elf_standin quasar_standin quasar_renderer_standin)
