# update-probe: one update check with the real ports from the command line, used by the loopback
# tests against tests/fixtures/updater/fake-update-server.cjs and handy against a staging server.
add_executable(update-probe ${CMAKE_CURRENT_LIST_DIR}/update_probe.cpp)
target_link_libraries(update-probe PRIVATE tovrel_updater_live tovrel_flags)
if(TARGET updater_integration_tests)
  target_compile_definitions(updater_integration_tests PRIVATE
    UPDATE_PROBE_EXE="$<TARGET_FILE:update-probe>")
  add_dependencies(updater_integration_tests update-probe)
endif()
