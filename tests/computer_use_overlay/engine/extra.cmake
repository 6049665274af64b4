# The painting goldens live in tests/fixtures/overlay.
target_compile_definitions(computer_use_overlay_engine_tests PRIVATE
  TOVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The display test reads the overlay's input shape with the SHAPE extension's Xlib client.
target_link_libraries(computer_use_overlay_engine_display_tests PRIVATE X11::Xext)
