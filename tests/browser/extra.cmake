# The tab page scripts are plain JavaScript embedded as text: nothing compiles them before a
# page does, so each must at least parse.
find_program(NODE_FOR_CHECK node)
if(NODE_FOR_CHECK)
  foreach(script eval_runtime content_script)
    add_test(NAME browser_page_script_parses_${script}
             COMMAND ${NODE_FOR_CHECK} --check ${PROJECT_SOURCE_DIR}/src/browser/scripts/${script}.js)
    set_tests_properties(browser_page_script_parses_${script} PROPERTIES LABELS integration)
  endforeach()
endif()
