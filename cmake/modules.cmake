# Helpers shared by every module: warnings, one library per module, its unit
# tests, and its fuzz targets (real libFuzzer binaries under DR_FUZZ, corpus
# replays registered with CTest otherwise).

set(DR_WARNINGS -Wall -Wextra -Wpedantic -Werror -Werror=unused-result)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 gates <expected> on the C++20 concepts macro, which clang-16
  # does not define at the value it checks for.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

# dr_module(NAME DEPS dep...) builds data_recovery_NAME from libs/NAME/src/*.cpp,
# its tests from tests/*_test.cpp and its fuzz targets from fuzz/*_fuzz.cpp.
function(dr_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(target data_recovery_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    message(STATUS "${target}: no sources yet, skipped")
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE ${DR_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} fmt::fmt)
  dr_tests_and_fuzz(${name} ${target} "${ARG_TEST_DEPS}")
endfunction()

function(dr_tests_and_fuzz name target test_deps)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests AND NOT DR_FUZZ)
    add_executable(${name}_tests ${tests})
    target_compile_options(${name}_tests PRIVATE ${DR_WARNINGS})
    target_compile_definitions(${name}_tests PRIVATE
      DR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" DR_BINARY_DIR="${CMAKE_BINARY_DIR}")
    target_link_libraries(${name}_tests PRIVATE ${target} ${test_deps} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      PROPERTIES LABELS unit
      DISCOVERY_TIMEOUT 60)
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(fuzzer ${fuzzers})
    get_filename_component(fname ${fuzzer} NAME_WE)
    if(DR_FUZZ)
      add_executable(${fname} ${fuzzer})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fname} PRIVATE ${target})
    else()
      add_executable(${fname}_replay ${fuzzer} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
      target_compile_options(${fname}_replay PRIVATE ${DR_WARNINGS})
      target_link_libraries(${fname}_replay PRIVATE ${target})
      add_test(NAME replay.${fname}
        COMMAND ${fname}_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${fname})
      set_tests_properties(replay.${fname} PROPERTIES LABELS "unit;fuzz-replay")
    endif()
  endforeach()
endfunction()
