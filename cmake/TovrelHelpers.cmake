# Flags shared by every target of the project.
add_library(tovrel_flags INTERFACE)
# -pthread for every target, not only those that reach GTK's pkg-config flags: the precompiled
# headers are shared across targets and the macro it defines must be the same in all of them.
target_compile_options(tovrel_flags INTERFACE -pthread -Wall -Wextra -Wpedantic -Wshadow
                                              -Wnon-virtual-dtor)
if(TOVREL_WERROR)
  target_compile_options(tovrel_flags INTERFACE -Werror)
endif()
if(TOVREL_SANITIZE)
  # No vptr check: WebKit's JavaScriptCore is built without RTTI and calls the program's own
  # (instrumented) copies of libstdc++'s inline shared_ptr code, which the check then rejects.
  target_compile_options(tovrel_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined -fno-sanitize=vptr)
  target_link_options(tovrel_flags INTERFACE -fsanitize=address,undefined)
  # The compiler driver links with --as-needed, except when sanitizing. Without it every test
  # executable records all of tovrel_system's libraries (GTK, WebKit, ~200 with their own
  # dependencies) and each test process, one per test case, loads them all, needed or not.
  target_link_options(tovrel_flags INTERFACE LINKER:--as-needed)
  # lld links the large instrumented test executables in less than half the CPU time of ld.bfd.
  target_link_options(tovrel_flags INTERFACE -fuse-ld=lld)
endif()
if(TOVREL_FUZZ)
  target_compile_options(tovrel_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(tovrel_flags INTERFACE -fsanitize=address,undefined)
endif()

# The standard and third-party headers that almost every test includes, parsed once into a
# precompiled header that every test executable reuses: without it they were more than half of
# each test object's compile time. Reuse needs the same flags as the owner (-Winvalid-pch with
# -Werror fails the build otherwise), so the owner takes the test executables' usage
# requirements: tovrel_flags, and tovrel_system for its libraries' definitions (FMT_SHARED).
function(_tovrel_use_test_pch target)
  if(NOT TARGET tovrel_test_pch)
    set(anchor ${PROJECT_BINARY_DIR}/tovrel_test_pch.cpp)
    file(CONFIGURE OUTPUT ${anchor} CONTENT "// Owner of the tests' precompiled header.\n")
    add_library(tovrel_test_pch OBJECT ${anchor})
    target_link_libraries(tovrel_test_pch PRIVATE tovrel_system GTest::gtest tovrel_flags)
    target_precompile_headers(tovrel_test_pch PRIVATE
      <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <future>
      <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility>
      <variant> <vector> <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM tovrel_test_pch)
endfunction()

# A test executable's sources are compiled in batches (a unity build): at -O0 with the sanitizers
# most of a test source's time goes to instantiating and emitting the JSON, GoogleTest and standard
# templates its neighbours emit again, and a batch emits them once, in a third of the time. A
# file-local name must therefore be unique within its executable, not only within its file, and a
# file must not lean on a name that a neighbour's header would hide (`testing::` inside a module's
# namespace that has a `testing` of its own). Display tests are built file by file: every one
# includes Xlib, whose macros (None, Status, Bool) would reach the sources batched after it.
# TOVREL_UNITY=OFF builds every test file by file, for an error that names one file.
option(TOVREL_UNITY "Compile the unit and integration tests in batches" ON)
function(_tovrel_unity target)
  if(TOVREL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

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
  _tovrel_use_test_pch(${name})
  _tovrel_unity(${name})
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
  _tovrel_use_test_pch(${name})
  # NO_AT_BRIDGE: GTK would otherwise start the session's accessibility bus in every test, and
  # without a runtime folder of their own the tests' buses share one socket path and take each
  # other's over. Tests of the accessibility adapter start the bus for themselves.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
                                           "env;NO_AT_BRIDGE=1;${TOVREL_DBUS_RUN_SESSION};--")
  gtest_discover_tests(${name}
    PROPERTIES LABELS xvfb TIMEOUT 180
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/display_leaks.supp:print_suppressions=0"
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
