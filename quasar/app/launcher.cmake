# The launcher: entry helpers, main module loader, running-instance notification and
# the sibling-library glue. wWinMain itself is compiled into kestrel.exe only
# (kestrel_exe.cmake), so that test programs can link this library.
target_sources(quasar_app PRIVATE
  browser_hand_off_win.cc
  child_module_version.cc
  delay_load_failure_hook_win.cc
  executable_version_info_win.cc
  exit_callback_registry.cc
  fatal_log_bridge.cc
  main_dll_loader_win.cc
  out_of_memory_handling_win.cc
  parent_process_wait_win.cc
  prefetch_module_file_win.cc
  registry_string_win.cc
  running_browser_notifier_win.cc
  sandbox_kind.cc
  startup_directory_win.cc
  super_fast_hash.cc
  user_data_dir_win.cc)
target_link_libraries(quasar_app PUBLIC
  quasar_install_details kestrel_base absl::raw_logging_internal absl::synchronization
  user32 shell32 advapi32 version)

# The install details (the payload reader): also linked into the stand-in main modules,
# since the real main module has its own copy of it.
add_library(quasar_install_details STATIC install_details.cc)
target_link_libraries(quasar_install_details PUBLIC kestrel_flags kestrel_base)

# The launcher tests' helpers (test/): throw-away installs run through kestrel.exe, and
# crashed crash handlers with the fallback dump they leave.
# Built in this directory, beside the tests, so that the path to bin/ fits them.
kestrel_test_support_library(quasar_app_test_support
  SOURCES test/fallback_crash_run_win.cc test/fallback_dump_bytes.cc test/test_install_win.cc
  DEPS quasar_app faultbay_handler faultbay_snapshot kestrel_test_support)
kestrel_build_tree_paths(quasar_app_test_support)

# Tests. The end-to-end cases run bin/kestrel.exe with the stand-ins of standins/,
# found relative to the test program.
set(_launcher_testdata "${CMAKE_CURRENT_SOURCE_DIR}/testdata")
set(_launcher_gen "${CMAKE_CURRENT_BINARY_DIR}/launcher_testlibs")
file(MAKE_DIRECTORY "${_launcher_gen}")
set(_launcher_probe_libs "")
foreach(_probe IN ITEMS missing_probe missing_function)
  add_custom_command(
    OUTPUT "${_launcher_gen}/lib${_probe}_delay.a"
    COMMAND "${KESTREL_DLLTOOL}" --input-def "${_launcher_testdata}/${_probe}.def"
            --output-delaylib "${_launcher_gen}/lib${_probe}_delay.a"
    DEPENDS "${_launcher_testdata}/${_probe}.def")
  list(APPEND _launcher_probe_libs "${_launcher_gen}/lib${_probe}_delay.a")
endforeach()
add_custom_target(launcher_test_probe_libs DEPENDS ${_launcher_probe_libs})

foreach(_probe IN ITEMS official bare)
  add_library(version_probe_${_probe} SHARED testdata/version_probe_win.cc
              testdata/version_probe_${_probe}.rc)
  set_target_properties(version_probe_${_probe} PROPERTIES PREFIX "")
  target_link_libraries(version_probe_${_probe} PRIVATE kestrel_flags)
endforeach()

kestrel_test(launcher_tests
  SOURCES
    child_module_version_test.cc
    delay_load_failure_hook_win_test.cc
    executable_version_info_win_test.cc
    exit_callback_registry_test.cc
    fatal_log_bridge_test.cc
    install_details_test.cc
    kestrel_exe_image_win_test.cc
    main_dll_loader_win_test.cc
    out_of_memory_handling_win_test.cc
    parent_process_wait_win_test.cc
    prefetch_module_file_win_test.cc
    quasar_exe_main_win_test.cc
    registry_string_win_test.cc
    running_browser_notifier_win_test.cc
    sandbox_kind_test.cc
    super_fast_hash_test.cc
    user_data_dir_win_test.cc
  LIBS quasar_app ${_launcher_probe_libs}
  SUPPORT quasar_app_test_support)
kestrel_test(launcher_slow_tests
  SOURCES running_browser_notifier_win_slow_test.cc
  LIBS quasar_app
  SUPPORT quasar_app_test_support
  LABELS slow
  TIMEOUT 180)

foreach(_t IN ITEMS launcher_tests launcher_slow_tests)
  kestrel_build_tree_paths(${_t})
  add_dependencies(${_t} kestrel quasar_elf_standin quasar_standin quasar_renderer_standin)
endforeach()
add_dependencies(launcher_tests launcher_test_probe_libs version_probe_official version_probe_bare)
