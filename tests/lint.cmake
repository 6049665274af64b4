# Checks over the sources themselves, labelled `lint`, so that every test run sees them.

# Every include of every module against the module graph of src/CMakeLists.txt.
add_test(NAME module_graph
  COMMAND ${CMAKE_COMMAND} -DGRAPH=${TOVREL_MODULE_GRAPH}
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckModuleGraph.cmake)
# The check itself, on a small graph whose wrong edges are known: exactly the two of them.
set(fixture ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/module_graph)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/fixture_graph.txt
  "a|${fixture}/a|\na/inner|${fixture}/a/inner|a\nb|${fixture}/b|a/inner\n")
add_test(NAME module_graph_finds_wrong_edges
  COMMAND ${CMAKE_COMMAND} -DGRAPH=${CMAKE_CURRENT_BINARY_DIR}/fixture_graph.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckModuleGraph.cmake)
set_tests_properties(module_graph_finds_wrong_edges PROPERTIES PASS_REGULAR_EXPRESSION
  "a/a\\.cpp: includes \"b/b\\.hpp\" of module b, but a may use only: [^\n]*\n.*a/inner/inner\\.cpp: includes \"b/b\\.hpp\" of module b, but a/inner may use only: a[^\n]*\n.*2 include\\(s\\) outside the module graph")
set_tests_properties(module_graph module_graph_finds_wrong_edges PROPERTIES LABELS lint)

# Every tracked C++ file as clang-format 14 writes it with the repository's .clang-format.
find_program(TOVREL_CLANG_FORMAT NAMES clang-format-14 clang-format)
add_test(NAME format
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DCLANG_FORMAT=${TOVREL_CLANG_FORMAT}
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckFormat.cmake)
set_tests_properties(format PROPERTIES LABELS lint)
