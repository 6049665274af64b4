# The module graph. Every module is a folder (src/<name> unless DIR says otherwise) and names
# the modules its code may include; nothing else may be included. The graph is written down once,
# by the tovrel_module() lines of src/CMakeLists.txt, and checked twice: at configure time for
# cycles, and over the sources (cmake/CheckModuleGraph.cmake) by the build and by the `lint` test.
#
#   tovrel_module(<name> [DIR <folder>] [USES <module>...] [LIBS <target>...] [CHECK_ONLY])
#
# Each module becomes the static library tovrel_<name> ("/" turned into "_") built from the .cpp
# files under its folder, minus those of modules nested inside it (framework/sim is its own
# module, not part of framework). A folder with no source yet gives an interface library, so a
# module can be declared before its first file lands. CHECK_ONLY declares a folder whose target
# is made elsewhere (config/ with its generated sources, an executable of its own): its includes
# are checked, no library is made here.

set_property(GLOBAL PROPERTY TOVREL_MODULES "")

function(tovrel_module name)
  cmake_parse_arguments(ARG "CHECK_ONLY" "DIR" "USES;LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endif()
  get_property(modules GLOBAL PROPERTY TOVREL_MODULES)
  if(name IN_LIST modules)
    message(FATAL_ERROR "module ${name} is declared twice")
  endif()
  set_property(GLOBAL APPEND PROPERTY TOVREL_MODULES ${name})
  set_property(GLOBAL PROPERTY TOVREL_MODULE_DIR_${name} ${ARG_DIR})
  set_property(GLOBAL PROPERTY TOVREL_MODULE_USES_${name} "${ARG_USES}")
  set_property(GLOBAL PROPERTY TOVREL_MODULE_LIBS_${name} "${ARG_LIBS}")
  set_property(GLOBAL PROPERTY TOVREL_MODULE_CHECK_ONLY_${name} ${ARG_CHECK_ONLY})
endfunction()

function(tovrel_module_target name out)
  string(REPLACE "/" "_" target "tovrel_${name}")
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# Fails on a use of an undeclared module and on a cycle: the graph must point one way.
function(_tovrel_check_declared_graph)
  get_property(modules GLOBAL PROPERTY TOVREL_MODULES)
  set(remaining ${modules})
  foreach(name IN LISTS modules)
    get_property(uses GLOBAL PROPERTY TOVREL_MODULE_USES_${name})
    foreach(used IN LISTS uses)
      if(NOT used IN_LIST modules)
        message(FATAL_ERROR "module ${name} uses ${used}, which is not a declared module")
      endif()
      if(used STREQUAL name)
        message(FATAL_ERROR "module ${name} names itself among its uses")
      endif()
    endforeach()
  endforeach()
  # Peel off modules whose uses are all peeled; what cannot be peeled lies on a cycle.
  set(progress TRUE)
  while(remaining AND progress)
    set(progress FALSE)
    foreach(name IN LISTS remaining)
      get_property(uses GLOBAL PROPERTY TOVREL_MODULE_USES_${name})
      set(ready TRUE)
      foreach(used IN LISTS uses)
        if(used IN_LIST remaining)
          set(ready FALSE)
        endif()
      endforeach()
      if(ready)
        list(REMOVE_ITEM remaining ${name})
        set(progress TRUE)
      endif()
    endforeach()
  endwhile()
  if(remaining)
    message(FATAL_ERROR "the module graph has a cycle among: ${remaining}")
  endif()
endfunction()

# The standard, fmt and JSON headers cost each module source a few seconds before its own code
# starts; they are parsed once, by base (the first module, which every other one uses), into a
# precompiled header the other modules reuse. Reuse needs the owner's flags (-Winvalid-pch with
# -Werror fails the build otherwise); a source built with flags of its own sets
# SKIP_PRECOMPILE_HEADERS.
function(_tovrel_use_module_pch target)
  if(target STREQUAL "tovrel_base")
    target_precompile_headers(tovrel_base PRIVATE
      <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
      <memory> <mutex> <optional> <span> <string> <string_view> <utility> <variant> <vector>
      <fmt/format.h> <nlohmann/json.hpp>)
  else()
    target_precompile_headers(${target} REUSE_FROM tovrel_base)
  endif()
endfunction()

# Makes the libraries, writes the graph for the source check and adds the check to the build.
function(tovrel_build_modules graph_file)
  _tovrel_check_declared_graph()
  get_property(modules GLOBAL PROPERTY TOVREL_MODULES)
  set(dirs)
  foreach(name IN LISTS modules)
    get_property(dir GLOBAL PROPERTY TOVREL_MODULE_DIR_${name})
    list(APPEND dirs ${dir})
  endforeach()

  set(graph "")
  set(checked_sources)
  foreach(name IN LISTS modules)
    get_property(dir GLOBAL PROPERTY TOVREL_MODULE_DIR_${name})
    get_property(uses GLOBAL PROPERTY TOVREL_MODULE_USES_${name})
    get_property(libs GLOBAL PROPERTY TOVREL_MODULE_LIBS_${name})
    get_property(check_only GLOBAL PROPERTY TOVREL_MODULE_CHECK_ONLY_${name})
    string(REPLACE ";" "," uses_text "${uses}")
    string(APPEND graph "${name}|${dir}|${uses_text}\n")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp)
    list(APPEND checked_sources ${files})
    if(check_only)
      continue()
    endif()

    set(sources)
    foreach(file IN LISTS files)
      if(NOT file MATCHES "\\.cpp$")
        continue()
      endif()
      set(own TRUE)
      foreach(other IN LISTS dirs)
        string(FIND "${file}" "${other}/" in_other)
        string(FIND "${other}" "${dir}/" nested)
        if(in_other EQUAL 0 AND nested EQUAL 0)
          set(own FALSE)
        endif()
      endforeach()
      if(own)
        list(APPEND sources ${file})
      endif()
    endforeach()

    tovrel_module_target(${name} target)
    set(deps)
    foreach(used IN LISTS uses)
      tovrel_module_target(${used} used_target)
      list(APPEND deps ${used_target})
    endforeach()
    if(sources)
      add_library(${target} STATIC ${sources})
      target_link_libraries(${target} PUBLIC ${deps} ${libs} PRIVATE tovrel_flags)
      _tovrel_use_module_pch(${target})
    else()
      add_library(${target} INTERFACE)
      target_link_libraries(${target} INTERFACE ${deps} ${libs})
    endif()
  endforeach()

  file(WRITE ${graph_file}.tmp "${graph}")
  file(COPY_FILE ${graph_file}.tmp ${graph_file} ONLY_IF_DIFFERENT)
  file(REMOVE ${graph_file}.tmp)

  # The build itself fails on a wrong edge, not only the test run.
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/module_graph.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DGRAPH=${graph_file} -P ${PROJECT_SOURCE_DIR}/cmake/CheckModuleGraph.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${graph_file} ${checked_sources} ${PROJECT_SOURCE_DIR}/cmake/CheckModuleGraph.cmake
    COMMENT "Checking the includes against the module graph"
    VERBATIM)
  add_custom_target(tovrel_module_graph ALL DEPENDS ${stamp})
endfunction()
