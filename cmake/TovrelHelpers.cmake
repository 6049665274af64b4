# Flags shared by every target of the project.
add_library(tovrel_flags INTERFACE)
target_compile_options(tovrel_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
if(TOVREL_WERROR)
  target_compile_options(tovrel_flags INTERFACE -Werror)
endif()
if(TOVREL_SANITIZE)
  # No vptr check: WebKit's JavaScriptCore is built without RTTI and calls the program's own
  # (instrumented) copies of libstdc++'s inline shared_ptr code, which the check then rejects.
  target_compile_options(tovrel_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined -fno-sanitize=vptr)
  target_link_options(tovrel_flags INTERFACE -fsanitize=address,undefined)
endif()
if(TOVREL_FUZZ)
  target_compile_options(tovrel_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(tovrel_flags INTERFACE -fsanitize=address,undefined)
endif()

# tovrel_add_tests(<name> LABEL <unit|integration|slow> SOURCES ... LIBS ...)
# One test executable per module folder; every GoogleTest case becomes a CTest test.
function(tovrel_add_tests name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main tovrel_flags)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# tovrel_add_display_tests(<name> SOURCES ... LIBS ...)
# Tests that show real windows: each GoogleTest case runs in its own process under
# dbus-run-session (a private session bus), starts its own Xvfb display through
# tests/support/xvfb_display.hpp, and carries the label xvfb. LeakSanitizer reads the
# suppressions of the toolkits' one-time allocations.
function(tovrel_add_display_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_program(TOVREL_DBUS_RUN_SESSION dbus-run-session REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} X11::X11 GTest::gtest GTest::gmock
                                        GTest::gtest_main tovrel_flags)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${TOVREL_DBUS_RUN_SESSION};--")
  gtest_discover_tests(${name}
    PROPERTIES LABELS xvfb TIMEOUT 180
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/display_leaks.supp:print_suppressions=0"
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
