# The sandbox objects the loader hands to the main module.
target_sources(quasar_app PRIVATE sandbox_services_win.cc)

# The browser's broker services end to end: kestrel.exe as the browser with the
# stand-in main module's sandbox mode, a sandboxed renderer read from outside while it
# stays alive; and with a crash handler of the test's own, its requested dump and its
# crash.
kestrel_test(sandboxed_renderer_tests
  SOURCES sandboxed_renderer_win_test.cc
  LIBS quasar_app faultbay_client
  SUPPORT quasar_app_test_support kestrel_sandbox_test_support faultbay_handler_test_support)
kestrel_build_tree_paths(sandboxed_renderer_tests)
add_dependencies(sandboxed_renderer_tests kestrel quasar_elf_standin quasar_standin
  quasar_renderer_standin)

# The launcher's hand-off of the browser's mitigations to the broker, through the
# sandbox's platform seam.
kestrel_test(sandbox_handoff_tests
  SOURCES sandbox_mitigations_handoff_win_test.cc
  LIBS quasar_app
  SUPPORT quasar_app_test_support kestrel_sandbox_test_support)
