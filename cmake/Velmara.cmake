# Small helpers shared by every area of the tree.

# CTest's limit for one unit test (one GoogleTest case): far above what any of them takes, so a
# deadlock fails in a minute instead of after the run's whole limit; twice that under the
# sanitizers, which slow the code several times. The end-to-end tests set limits of their own.
if(VELMARA_SANITIZE)
  set(VELMARA_UNIT_TEST_TIMEOUT 120)
else()
  set(VELMARA_UNIT_TEST_TIMEOUT 60)
endif()

# Everything the tests of this build run: the test programs and the tools the scripted tests
# drive. A build for its tests only (the sanitized one) builds this target instead of all.
if(NOT TARGET velmara_tested)
  add_custom_target(velmara_tested)
endif()

# velmara_area_library(<target> <folder> [LIBS ...])
# A static library made of every .cpp directly inside <folder>.
function(velmara_area_library target folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  if(NOT sources)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
endfunction()

# velmara_area_tests(<target> <folder> [FAST_EXIT] [LIBS ...] [LABELS ...] [PROPERTIES <name> <value> ...])
# One GoogleTest program made of every *_test.cpp inside <folder>, registered with CTest, each case
# limited to VELMARA_UNIT_TEST_TIMEOUT; PROPERTIES are extra CTest properties for each of its tests. FAST_EXIT: the program uses the call core's
# runtime, whose threads outlive main, and leaves without running static destructors.
function(velmara_area_tests target folder)
  if(NOT VELMARA_BUILD_TESTS OR VELMARA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "FAST_EXIT" "" "LIBS;LABELS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${folder}/*_test.cpp" "${folder}/test_*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  if(ARG_FAST_EXIT)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/core/testing/fast_exit_test_main.cpp)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  endif()
  target_compile_definitions(${target} PRIVATE VELMARA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               VELMARA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${VELMARA_UNIT_TEST_TIMEOUT} ${ARG_PROPERTIES})
  add_dependencies(velmara_tested ${target})
endfunction()

# velmara_fuzzer(<name> <source> [LIBS ...]): a libFuzzer target, only in fuzz builds.
function(velmara_fuzzer name source)
  if(NOT VELMARA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
    message(WARNING "fuzz target ${name}: ${source} does not exist yet")
    return()
  endif()
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()
