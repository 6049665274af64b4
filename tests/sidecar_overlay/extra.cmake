# The writer that the kill test stops at random moments.
add_executable(ota-write-loop ${CMAKE_CURRENT_LIST_DIR}/ota_write_loop.cpp)
target_include_directories(ota-write-loop PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(ota-write-loop PRIVATE ${TOVREL_TEST_LIBS} tovrel_flags)
add_dependencies(sidecar_overlay_integration_tests ota-write-loop)
target_compile_definitions(sidecar_overlay_integration_tests PRIVATE
  OTA_WRITE_LOOP_EXE="$<TARGET_FILE:ota-write-loop>")
