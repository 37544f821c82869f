# The sandbox objects the loader hands to the main module.
target_sources(quasar_app PRIVATE sandbox_services_win.cc)
