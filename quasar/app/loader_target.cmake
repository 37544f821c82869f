# The loader in a sandboxed child: copies of the test program spawned by a broker as
# targets, running the loader with the stand-in main module.
kestrel_test(loader_target_tests
  SOURCES main_dll_loader_target_win_test.cc
  LIBS quasar_app
  SUPPORT quasar_app_test_support kestrel_sandbox_test_support)
add_dependencies(loader_target_tests quasar_standin)
