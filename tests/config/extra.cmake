# The icon files are bundle files, not compiled in: the tests read them from the source tree.
if(TARGET config_tests)
  target_compile_definitions(config_tests PRIVATE TOVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
