# Compile time. The sources of a library or a program are compiled together as unity sources, so
# that the heavy headers (the standard library, JSON, fmt, GoogleTest, the HTTP library) are parsed,
# and the templates they share are instantiated, once per unity source instead of once per source.
# Each area of the program (folder of src/, a library of its own) makes one unity source; the other
# libraries and the test programs make one per eight sources.
# The test programs (those vrex_discover_tests registers) also share one precompiled header of the
# standard library, JSON, fmt and GoogleTest, and are compiled without optimisation and with line
# tables only as debug information (enough for backtraces and sanitizer reports): their own code is
# test code, while the code they test is in the libraries, built as the build type says.
#
# A name file-local to a source (in an anonymous namespace, or static) is seen by the sources after
# it in the same unity source: give such names a name of their own, or compile the file apart with
# vrex_compile_apart(). VREX_FAST_COMPILE=OFF compiles every source on its own, which also shows
# whether each source includes what it uses.
option(VREX_FAST_COMPILE "Unity builds, the test programs' precompiled header, and the LLVM linker" ON)

# Linking with debug information is a good part of the build with the system's default linker; the
# LLVM linker (package lld) does the same several times faster.
if(VREX_FAST_COMPILE)
  find_program(VREX_LLD ld.lld)
  if(VREX_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# vrex_compile_apart(<target> <source>...): sources of the target compiled on their own.
function(vrex_compile_apart target)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Flags of the code built only for tests: no optimisation and line tables only as debug information.
# Such code is nearly all templates (GoogleTest, JSON, fmt) that GCC instantiates and emits as it
# is, and GCC's collector of unused compiler memory, which runs each time the heap has doubled from
# 128 MB, frees little of it: collecting only past 1 GB spares these sources from nothing to a fifth
# of their compile time (a fifteenth on average) for a tenth more memory, and changes nothing in the
# code made. (Optimised code is the other way round: optimising leaves much garbage, and a heap left
# to grow costs more in fresh memory than the collector does, so the libraries keep the default.)
set(VREX_TEST_CODE_OPTIONS -O0 -g1
    $<$<CXX_COMPILER_ID:GNU>:--param=ggc-min-expand=100> $<$<CXX_COMPILER_ID:GNU>:--param=ggc-min-heapsize=1048576>)

function(_vrex_targets_below directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _vrex_targets_below(${child} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# vrex_compile_time(): called once at the end of the top-level CMakeLists.txt, when every target
# exists. Generated sources (the embedded page, the compiled-in certificates) stay apart: they
# change on their own and would drag the hand-written ones along.
function(vrex_compile_time)
  if(NOT VREX_FAST_COMPILE)
    return()
  endif()
  _vrex_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(target_dir ${target} SOURCE_DIR)
    set(together "")
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        continue()
      endif()
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${target_dir})
      get_source_file_property(generated ${source} TARGET_DIRECTORY ${target} GENERATED)
      if(generated)
        vrex_compile_apart(${target} ${source})
      elseif(source MATCHES "\\.(cpp|cc|cxx)$")
        list(APPEND together ${source})
      endif()
    endforeach()
    list(LENGTH together count)
    if(count LESS 2)
      continue()
    endif()
    # Inside a unity source every source is an included file, whose types GCC expects to be usable
    # from other files: a test fixture in an anonymous namespace would draw -Wsubobject-linkage.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    target_compile_options(${target} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
  endforeach()

  _vrex_test_programs_compile_fast()

  # Programs and plug-ins of tests/ folders that are not test programs (fixture plug-ins, probes,
  # drivers run by tests) build unoptimised like the test programs; the libraries there keep the
  # build type's flags, since a fake camera fills whole frames pixel by pixel.
  get_property(test_programs GLOBAL PROPERTY VREX_TEST_PROGRAMS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(target_dir ${target} SOURCE_DIR)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND target_dir MATCHES "/tests(/|$)"
       AND NOT target IN_LIST test_programs)
      target_compile_options(${target} PRIVATE ${VREX_TEST_CODE_OPTIONS})
    endif()
  endforeach()

  # The program's areas, one unity source each.
  get_property(area_libraries GLOBAL PROPERTY VREX_AREA_LIBRARIES)
  foreach(target IN LISTS area_libraries)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
  endforeach()
endfunction()

# Headers of the test programs' precompiled header.
set(VREX_TEST_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)

# A precompiled header is used only by sources compiled with the flags it was made with (the same
# optimisation, position independence and macros of its headers), so its owner is a program built
# like the test programs, and each test program gets fmt's macros. (GCC 12 loses the system-header
# mark of code in a precompiled header, so that -O2 would warn about the standard library's own
# code; unoptimised test programs are safe from that.)
function(_vrex_test_programs_compile_fast)
  get_property(test_programs GLOBAL PROPERTY VREX_TEST_PROGRAMS)
  if(NOT test_programs)
    return()
  endif()
  set(owner_source ${CMAKE_BINARY_DIR}/pch/test_pch_owner.cpp)
  file(WRITE ${owner_source} "// Owner of the test programs' precompiled header.\nint main() { return 0; }\n")
  add_executable(vrex_test_pch EXCLUDE_FROM_ALL ${owner_source})
  # A build artefact, not part of the installation.
  set_target_properties(vrex_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  find_package(nlohmann_json REQUIRED)
  target_link_libraries(vrex_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  target_compile_options(vrex_test_pch PRIVATE ${VREX_TEST_CODE_OPTIONS})
  target_precompile_headers(vrex_test_pch PRIVATE ${VREX_TEST_PCH_HEADERS})
  foreach(target IN LISTS test_programs)
    target_compile_options(${target} PRIVATE ${VREX_TEST_CODE_OPTIONS})
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
    target_precompile_headers(${target} REUSE_FROM vrex_test_pch)
  endforeach()
endfunction()
