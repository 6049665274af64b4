# The launcher's tests link its own library; the integration tests also run the program.
foreach(target IN ITEMS sandbox_tests sandbox_integration_tests)
  if(TARGET ${target})
    target_link_libraries(${target} PRIVATE tovrel_sandbox)
  endif()
endforeach()
if(TARGET sandbox_integration_tests)
  target_compile_definitions(sandbox_integration_tests PRIVATE
    TOVREL_SANDBOX_EXE="$<TARGET_FILE:tovrel-sandbox>")
  add_dependencies(sandbox_integration_tests tovrel-sandbox)
endif()
