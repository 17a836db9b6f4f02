# Helpers that keep every library folder's CMakeLists.txt to a few lines.

set(TAV_WARNINGS -Wall -Wextra -Werror)

# tav_library(NAME [DEPS targets...])
# A static library of every .cpp below the calling folder (tests/ excluded), its folder and each of
# its area folders on the include path, and, when tests/ exists, the library's test executable.
# Headers are included by bare name ("Socket.h"), whatever area folder holds them, so header names
# are unique across the tree.
function(tav_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  list(FILTER srcs EXCLUDE REGEX "/tests/|/platform/tools/")
  set(incs ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB areas LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(area ${areas})
    get_filename_component(area_name ${area} NAME)
    if(IS_DIRECTORY ${area} AND NOT area_name STREQUAL "tests")
      list(APPEND incs ${area})
    endif()
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${incs} ${TAV_GENERATED_DIR})
    target_compile_options(${name} PRIVATE ${TAV_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${incs} ${TAV_GENERATED_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
  if(TAV_TESTS AND IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    tav_tests(${name}_tests DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests" DEPS ${name})
  endif()
endfunction()

# tav_tests(NAME DIR dir DEPS targets...)
# One GoogleTest executable of every .cpp in DIR. Suites whose name starts with "Sys" need root,
# namespaces or devices and carry the ctest label "system"; all others carry "unit".
function(tav_tests name)
  cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS "${A_DIR}/*.cpp")
  # A build that runs only some suites (the thread-sanitizer tree) compiles only the files that
  # define them, and the shared helpers (files that define no test at all).
  if(TAV_TEST_SUITES)
    set(kept)
    foreach(src ${tsrcs})
      file(STRINGS "${src}" hits REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\((${TAV_TEST_SUITES}),")
      file(STRINGS "${src}" tests REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
      if(hits OR NOT tests)
        list(APPEND kept "${src}")
      endif()
    endforeach()
    set(tsrcs ${kept})
  endif()
  if(NOT tsrcs)
    return()
  endif()
  add_executable(${name} ${tsrcs})
  # Test files sit in area folders below DIR; the shared test helpers at its top.
  target_include_directories(${name} PRIVATE ${A_DIR})
  target_compile_options(${name} PRIVATE ${TAV_WARNINGS})
  # Test code is most of the tree's compile time. In the optimised build it is compiled at -O1
  # with line tables only, which halves that time; the product code it drives keeps the build's
  # own flags.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -O1 -g1)
  endif()
  # Under AddressSanitizer and UndefinedBehaviorSanitizer the test code is not optimised: the
  # instrumented test bodies take a third longer to compile at -O1, and the product code they
  # drive keeps the tree's own level.
  # The test framework's headers are compiled once per test program: under the sanitizers their
  # instrumented templates are a third of each test file's compile time.
  if(TAV_SANITIZE AND NOT TAV_FUZZ)
    target_compile_options(${name} PRIVATE -O0)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <map> <memory>
      <functional> <thread> <mutex> <atomic>)
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # By name: the test-support library is defined after the library folders.
  if(NOT name STREQUAL "testsupport_tests")
    target_link_libraries(${name} PRIVATE testsupport)
  endif()
  # The test bed's scripts and doubles (the test PKI's make-cert and make-pki among them).
  target_compile_definitions(${name} PRIVATE TAV_TEST_DATA_DIR="${A_DIR}/data"
    TAV_TESTBED_DIR="${CMAKE_SOURCE_DIR}/testbed")
  # Tests never see the real home: settings, logs and caches land in the build tree unless a
  # test gives itself a home of its own. The test PKI is made once per build tree and copied
  # (testbed/pki/make-pki).
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/test-home")
  gtest_discover_tests(${name} TEST_FILTER "-Sys*" DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT "HOME=${CMAKE_BINARY_DIR}/test-home"
    ENVIRONMENT_MODIFICATION "TAV_PKI_CACHE=set:${CMAKE_BINARY_DIR}/test-pki")
  gtest_discover_tests(${name} TEST_FILTER "Sys*" DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS system TIMEOUT 600 ENVIRONMENT "HOME=${CMAKE_BINARY_DIR}/test-home"
    ENVIRONMENT_MODIFICATION "TAV_PKI_CACHE=set:${CMAKE_BINARY_DIR}/test-pki")
endfunction()

# tav_program(NAME DEPS targets...)
# One executable of every .cpp in the calling folder. Every program lands in the build's bin/
# folder, as the installed programs share one folder (the daemon starts its watchdog from its
# own directory).
function(tav_program name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${TAV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endfunction()
