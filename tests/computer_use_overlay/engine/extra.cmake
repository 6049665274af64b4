# The painting goldens live in tests/fixtures/overlay.
target_compile_definitions(computer_use_overlay_engine_tests PRIVATE
  TOVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
