# One test program per folder under tests/ (and quarn-replay/tests/): every
# .cpp in the folder is part of it. The folder name picks the CTest label:
# e2e, gui and keyring keep their own, everything else is a unit test.
function(tarvex_add_test_dir dir prefix)
  get_filename_component(name "${dir}" NAME)
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT sources)
    return()
  endif()
  set(target "${prefix}_${name}")
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${target} PRIVATE
    TARVEX_REPLAY_DIR="${TARVEX_REPLAY_DIR}"
    TARVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TARVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(name STREQUAL "e2e" OR name STREQUAL "gui" OR name STREQUAL "keyring")
    set(label ${name})
  else()
    set(label unit)
  endif()
  gtest_discover_tests(${target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()
