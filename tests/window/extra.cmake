# The display tests open other programs' windows with the platform tests' window fixture.
if(TARGET window_display_tests)
  target_compile_definitions(window_display_tests PRIVATE
    WINDOW_FIXTURE_EXE="$<TARGET_FILE:x11-window-fixture>")
  add_dependencies(window_display_tests x11-window-fixture)
endif()
