if(TARGET power_integration_tests)
  target_compile_definitions(power_integration_tests PRIVATE
    FAKE_LOGIND_EXE="$<TARGET_FILE:fake-logind>")
  add_dependencies(power_integration_tests fake-logind)
endif()
