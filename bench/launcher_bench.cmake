# Launcher start-up benchmark (see launcher_bench_win.cc) and its baseline program.
add_executable(launcher_baseline WIN32 launcher_baseline_main_win.cc)
# Linked like kestrel.exe (see quasar/app/kestrel_exe.cmake).
target_link_options(launcher_baseline PRIVATE -municode -Wl,--file-alignment,0x1000)
target_link_libraries(launcher_baseline PRIVATE kestrel_flags user32)

add_executable(launcher_bench launcher_bench_win.cc
  "${CMAKE_SOURCE_DIR}/quasar/app/test/test_install_win.cc")
target_link_libraries(launcher_bench PRIVATE kestrel_flags kestrel_test_support quasar_app gtest)
file(RELATIVE_PATH _launcher_bench_bin_rel "${CMAKE_CURRENT_BINARY_DIR}" "${KESTREL_BIN_DIR}")
string(REPLACE "/" "\\\\" _launcher_bench_bin_rel "${_launcher_bench_bin_rel}")
target_compile_definitions(launcher_bench PRIVATE
  KESTREL_LAUNCHER_TEST_BIN_REL=L\"${_launcher_bench_bin_rel}\")
add_dependencies(launcher_bench launcher_baseline kestrel quasar_elf_standin quasar_standin)
