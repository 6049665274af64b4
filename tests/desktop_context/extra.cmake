# The end-to-end test opens its target window with the platform tests' window fixture.
if(TARGET desktop_context_display_tests)
  target_compile_definitions(desktop_context_display_tests PRIVATE
    WINDOW_FIXTURE_EXE="$<TARGET_FILE:x11-window-fixture>")
  add_dependencies(desktop_context_display_tests x11-window-fixture)
endif()
