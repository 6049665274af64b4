# The end-to-end test opens its target window with the platform tests' window fixture.
if(TARGET desktop_context_display_tests)
  target_compile_definitions(desktop_context_display_tests PRIVATE
    WINDOW_FIXTURE_EXE="$<TARGET_FILE:x11-window-fixture>")
  add_dependencies(desktop_context_display_tests x11-window-fixture)
endif()

# gtk-tab-fixture: a notebook window and a dock of buttons, published on the accessibility bus,
# for the probes' display tests.
add_executable(gtk-tab-fixture ${CMAKE_CURRENT_LIST_DIR}/gtk_tab_fixture.cpp)
target_link_libraries(gtk-tab-fixture PRIVATE PkgConfig::GTK tovrel_flags)
if(TARGET desktop_context_display_tests)
  target_compile_definitions(desktop_context_display_tests PRIVATE
    GTK_TAB_FIXTURE_EXE="$<TARGET_FILE:gtk-tab-fixture>")
  add_dependencies(desktop_context_display_tests gtk-tab-fixture)
endif()
