# input-probe: the X11 input adapter driven from JSON lines, for the display tests and for
# trying a combination or a text by hand against a real display.
add_executable(input-probe ${CMAKE_CURRENT_LIST_DIR}/input_probe.cpp)
target_link_libraries(input-probe PRIVATE tovrel_system tovrel_flags)
if(TARGET computer_use_display_tests)
  target_compile_definitions(computer_use_display_tests PRIVATE
    INPUT_PROBE_EXE="$<TARGET_FILE:input-probe>"
    INPUT_GUARDIAN_EXE="$<TARGET_FILE:tovrel-input-guardian>")
  add_dependencies(computer_use_display_tests input-probe tovrel-input-guardian)
endif()
