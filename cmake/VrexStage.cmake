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
