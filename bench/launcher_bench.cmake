# Launcher start-up benchmark (see launcher_bench_win.cc) and its baseline program.
add_executable(launcher_baseline WIN32 launcher_baseline_main_win.cc)
# Linked like kestrel.exe (see quasar/app/kestrel_exe.cmake).
target_link_options(launcher_baseline PRIVATE -municode -Wl,--file-alignment,0x1000)
target_link_libraries(launcher_baseline PRIVATE kestrel_flags user32)

add_executable(launcher_bench launcher_bench_win.cc)
target_link_libraries(launcher_bench PRIVATE kestrel_flags quasar_app_test_support)
kestrel_build_tree_paths(launcher_bench)
add_dependencies(launcher_bench launcher_baseline kestrel quasar_elf_standin quasar_standin)
