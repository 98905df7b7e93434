# Fails when a source of the area AREA (below SOURCE_ROOT) includes a header of an area that comes
# after it in AREAS (that is, one not in ALLOWED). Run by the build as `cmake -D... -P`, the lists
# with "|" between their items; touches STAMP when the area is clean.
cmake_minimum_required(VERSION 3.25)
foreach(list_name AREAS ALLOWED)
  string(REPLACE "|" ";" ${list_name} "${${list_name}}")
endforeach()
file(GLOB_RECURSE sources RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/${AREA}/*.h ${SOURCE_ROOT}/${AREA}/*.cpp)
list(FILTER sources EXCLUDE REGEX "^${AREA}/(tests|tools|bench)/")
list(SORT sources)

set(wrong "")
foreach(source IN LISTS sources)
  file(STRINGS ${SOURCE_ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/[^\"]+\"")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "\"(([^\"/]+)/[^\"]+)\"")
      continue()
    endif()
    set(header ${CMAKE_MATCH_1})
    set(header_area ${CMAKE_MATCH_2})
    if(NOT header_area IN_LIST AREAS OR header_area IN_LIST ALLOWED)
      continue()
    endif()
    string(APPEND wrong "  src/${source} includes \"${header}\": area ${header_area} comes after area ${AREA}\n")
  endforeach()
endforeach()

if(wrong)
  message(FATAL_ERROR "Area ${AREA} may include only headers of the areas before it in src/CMakeLists.txt "
                      "(${ALLOWED}):\n${wrong}")
endif()
file(TOUCH ${STAMP})
