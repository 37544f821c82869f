# The crash demonstration's install (scripts/demo_crash.sh): a copy of kestrel.exe and
# of the stand-in sibling library beside a main module that is the stand-in main
# module with the demonstration's browser and renderer flow built in
# (demo_browser_flow_win.cc wraps the stand-in's entry).
#
#   bin/demo/kestrel.exe, bin/demo/quasar_elf.dll, bin/demo/<version>/quasar.dll
set(_demo_dir "${KESTREL_BIN_DIR}/demo")
add_library(demo_quasar_standin SHARED
  demo_browser_flow_win.cc
  demo_standin_entry.cc)
set_target_properties(demo_quasar_standin PROPERTIES OUTPUT_NAME quasar PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/demo"
  ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/demo"
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/demo")
target_link_libraries(demo_quasar_standin PRIVATE kestrel_flags quasar_install_details
  faultbay_handler_test_support faultbay_snapshot faultbay_client faultbay_util kestrel_base user32
  version)
add_custom_command(TARGET demo_quasar_standin POST_BUILD
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_demo_dir}/${KESTREL_PRODUCT_VERSION}"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:demo_quasar_standin>"
          "${_demo_dir}/${KESTREL_PRODUCT_VERSION}/")
# The copies of kestrel.exe and the sibling library follow every rebuild of theirs (a
# post-build step of the module above would copy them only when the module relinks).
add_custom_command(
  OUTPUT "${_demo_dir}/kestrel.exe" "${_demo_dir}/quasar_elf.dll"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_demo_dir}"
  COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:kestrel>" "${_demo_dir}/kestrel.exe"
  COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:quasar_elf_standin>"
          "${_demo_dir}/quasar_elf.dll"
  DEPENDS kestrel quasar_elf_standin
  COMMENT "copying kestrel.exe and quasar_elf.dll into the demo install")
add_custom_target(demo_install_copies ALL
  DEPENDS "${_demo_dir}/kestrel.exe" "${_demo_dir}/quasar_elf.dll")
add_dependencies(demo_quasar_standin demo_install_copies)
