# Build helpers: placing targets in the staged installation tree, and registering test programs.

# vrex_stage_plugin(<target> <Name>): builds the target as plugins/<Name>/<Name>Plugin.so.
function(vrex_stage_plugin target name)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${name}Plugin"
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${VREX_STAGE_DIR}/plugins/${name}
    BUILD_RPATH "$ORIGIN")
endfunction()

# vrex_test_program(<target>): puts a test executable in the tests folder of the build, outside the
# staged tree.
function(vrex_test_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VREX_TEST_BIN_DIR})
endfunction()

# vrex_benchmark_program(<target>): puts a benchmark (a program that measures and prints, not a
# test) in the bench folder of the build, outside the staged tree.
function(vrex_benchmark_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# vrex_benchmark_run(<name> COMMAND <command>... REPORT <line>... [LABELS <label>...] [TIMEOUT <s>]
#                    [PROCESSORS <n>] [FIXTURES_REQUIRED <fixture>]):
# runs a benchmark once, on the smallest workload that goes through its whole path, as the test
# <name> (label bench besides the given ones): it must end with status 0 and print each <line> of
# its report, an extended regular expression over the line's words; its figures are never judged
# (testing/benchmark_run_test.sh).
function(vrex_benchmark_run name)
  cmake_parse_arguments(ARG "" "TIMEOUT;PROCESSORS;FIXTURES_REQUIRED" "COMMAND;REPORT;LABELS" ${ARGN})
  add_test(NAME ${name}
    COMMAND bash ${PROJECT_SOURCE_DIR}/testing/benchmark_run_test.sh ${ARG_REPORT} -- ${ARG_COMMAND})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "bench;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    PROCESSORS ${ARG_PROCESSORS})
  if(ARG_FIXTURES_REQUIRED)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${ARG_FIXTURES_REQUIRED})
  endif()
endfunction()

# vrex_discover_tests(<target> <label>... [DISCOVERY_MODE PRE_TEST] [RESOURCE_LOCK <name>] [PROCESSORS <n>]
#                     [RUN_SERIAL]):
# registers the GoogleTest cases of a test program with CTest and gives every case all the labels.
# (gtest_discover_tests flattens a PROPERTIES list, so "LABELS a;b" would keep only the first
# label.) PRE_TEST lists the cases when CTest runs, for programs that only work once a later build
# step has run. RESOURCE_LOCK keeps the cases from running at the same time as each other, for
# programs whose cases read what they share (the program's log file of the second, for example).
# PROCESSORS counts each case as that many of CTest's slots (the browser checks take three).
# RUN_SERIAL runs each case with no other test beside it.
function(vrex_discover_tests target)
  cmake_parse_arguments(ARG "RUN_SERIAL" "DISCOVERY_MODE;RESOURCE_LOCK;PROCESSORS" "" ${ARGN})
  # Test programs compile with a shared precompiled header and no optimisation (VrexCompileTime.cmake).
  set_property(GLOBAL APPEND PROPERTY VREX_TEST_PROGRAMS ${target})
  # Listing the cases runs the program; on a busy machine that can take longer than CMake's
  # default 5 s, which would fail the build.
  if(ARG_DISCOVERY_MODE)
    gtest_discover_tests(${target} DISCOVERY_MODE ${ARG_DISCOVERY_MODE} DISCOVERY_TIMEOUT 120)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120)
  endif()
  set(properties "LABELS \"${ARG_UNPARSED_ARGUMENTS}\"")
  if(ARG_RESOURCE_LOCK)
    string(APPEND properties " RESOURCE_LOCK ${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_PROCESSORS)
    string(APPEND properties " PROCESSORS ${ARG_PROCESSORS}")
  endif()
  if(ARG_RUN_SERIAL)
    string(APPEND properties " RUN_SERIAL ON")
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script}
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ${properties})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
