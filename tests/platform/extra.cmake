# x11-window-fixture: opens windows with exact EWMH properties and drives the pointer, for the
# display tests of the desktop adapter and of the side panel.
add_executable(x11-window-fixture ${CMAKE_CURRENT_LIST_DIR}/x11_window_fixture.cpp)
target_link_libraries(x11-window-fixture PRIVATE tovrel_base tovrel_flags PkgConfig::XCB_INPUT)

# desktop-probe: the survey and the pebble's context at a point, through the X11 adapter.
add_executable(desktop-probe ${CMAKE_CURRENT_LIST_DIR}/desktop_probe.cpp)
target_link_libraries(desktop-probe PRIVATE tovrel_desktop_context tovrel_platform_linux tovrel_flags)
target_include_directories(desktop-probe PRIVATE ${PROJECT_SOURCE_DIR}/tests)

if(TARGET platform_display_tests)
  target_compile_definitions(platform_display_tests PRIVATE
    WINDOW_FIXTURE_EXE="$<TARGET_FILE:x11-window-fixture>"
    DESKTOP_PROBE_EXE="$<TARGET_FILE:desktop-probe>")
  add_dependencies(platform_display_tests x11-window-fixture desktop-probe)
endif()
