# Helpers that place targets in the staged installation tree.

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

# vrex_label_discovered_tests(<target> <label>...): gtest_discover_tests of CMake 3.25 flattens a
# PROPERTIES list, so "LABELS a;b" gives only the first label. This sets every label on the
# discovered tests of <target> once CTest has read their list.
function(vrex_label_discovered_tests target)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script}
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARGN}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
