# The session-end watcher: a hidden top-level window on its own thread.
target_sources(faultbay_util PRIVATE win/session_end_watcher_win.cc)
target_link_libraries(faultbay_util PUBLIC user32)

kestrel_test(session_end_tests SOURCES win/session_end_watcher_win_test.cc LIBS faultbay_util)
