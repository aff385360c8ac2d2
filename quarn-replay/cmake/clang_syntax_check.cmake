# Run as a test (cmake -P): checks that the library's sources, and the public
# headers they include, are valid C++ for clang as well as for g++, so the
# library can be built with clang's sanitizers and its coverage-guided fuzzer.
#   -DSOURCE_DIR=<the package folder>  -DCLANG_NAME=<compiler to look for>
#
# Without the compiler the check is skipped on a developer's machine (the
# test's skip pattern matches the message below) and fails on CI, where
# scripts/install-deps must have put it in place.
cmake_minimum_required(VERSION 3.25)

find_program(clang_program "${CLANG_NAME}")
if(NOT clang_program)
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "${CLANG_NAME} is missing on CI: scripts/install-deps installs it")
  endif()
  message("${CLANG_NAME} not installed: check skipped")
  return()
endif()

file(GLOB sources "${SOURCE_DIR}/src/*.cpp")
list(SORT sources)
execute_process(
  COMMAND "${clang_program}" -std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
          "-I${SOURCE_DIR}/include" "-I${SOURCE_DIR}/src" ${sources}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the library's sources do not compile with ${clang_program}")
endif()
list(LENGTH sources count)
message("${count} sources compile with ${clang_program}")
