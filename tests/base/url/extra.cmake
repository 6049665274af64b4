# url-probe: the command-line view of the URL parser, used by the differential test against
# Node's URL and handy for comparing one new case by hand.
add_executable(url-probe ${CMAKE_CURRENT_LIST_DIR}/url_probe.cpp)
target_link_libraries(url-probe PRIVATE tovrel_base tovrel_flags)
if(TARGET base_url_integration_tests)
  target_compile_definitions(base_url_integration_tests PRIVATE
    URL_PROBE_EXE="$<TARGET_FILE:url-probe>")
  add_dependencies(base_url_integration_tests url-probe)
endif()
