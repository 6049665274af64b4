# Fails when a tracked C++ file differs from what clang-format makes of it with the repository's
# .clang-format:
#   cmake -DSOURCE_DIR=<repository> -DCLANG_FORMAT=<clang-format-14> -P CheckFormat.cmake
# The files are those git tracks (a copy without git: every .cpp and .hpp outside build/).
# To fix: clang-format -i <file>.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR OR NOT CLANG_FORMAT)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<dir> -DCLANG_FORMAT=<program> -P CheckFormat.cmake")
endif()
execute_process(COMMAND git ls-files -- "*.cpp" "*.hpp"
  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE listed RESULT_VARIABLE listed_rc ERROR_QUIET)
if(listed_rc EQUAL 0)
  string(REPLACE "\n" ";" files "${listed}")
  list(FILTER files EXCLUDE REGEX "^$")
else()
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.hpp)
  list(FILTER files EXCLUDE REGEX "^build/")
endif()
if(NOT files)
  message(FATAL_ERROR "no C++ files found under ${SOURCE_DIR}")
endif()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror --style=file ${files}
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  string(REGEX MATCHALL "[^\n]+: error: code should be clang-formatted" lines "${out}")
  set(unformatted)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ":[0-9]+:[0-9]+: error: code should be clang-formatted$" "" file "${line}")
    list(APPEND unformatted ${file})
  endforeach()
  list(REMOVE_DUPLICATES unformatted)
  if(NOT unformatted)
    message(FATAL_ERROR "clang-format failed:\n${out}")
  endif()
  string(REPLACE ";" "\n  " shown "${unformatted}")
  message(FATAL_ERROR "not formatted (clang-format -i <file>):\n  ${shown}")
endif()
