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
  install_details.cc
  main_dll_loader_win.cc
  out_of_memory_handling_win.cc
  parent_process_wait_win.cc
  prefetch_module_file_win.cc
  registry_string_win.cc
  running_browser_notifier_win.cc
  sandbox_kind.cc
  super_fast_hash.cc
  user_data_dir_win.cc)
target_link_libraries(quasar_app PUBLIC
  kestrel_base absl::raw_logging_internal absl::synchronization
  user32 shell32 advapi32 version)
