# Fails when a source of the area AREA (below SOURCE_ROOT) includes a header of an area that comes
# after it in AREAS (that is, one not in ALLOWED), unless the pair "<file> <include>" is in LEFT.
# Run by the build as `cmake -D... -P`, the lists with "|" between their items; touches STAMP when
# the area is clean.
cmake_minimum_required(VERSION 3.25)
foreach(list_name AREAS ALLOWED LEFT)
  string(REPLACE "|" ";" ${list_name} "${${list_name}}")
endforeach()
file(GLOB_RECURSE sources RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/${AREA}/*.h ${SOURCE_ROOT}/${AREA}/*.cpp)
list(FILTER sources EXCLUDE REGEX "^${AREA}/(tests|tools|bench)/")
list(SORT sources)

set(wrong "")
set(seen_left "")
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
    if("${source} ${header}" IN_LIST LEFT)
      list(APPEND seen_left "${source} ${header}")
      continue()
    endif()
    string(APPEND wrong "  src/${source} includes \"${header}\": area ${header_area} comes after area ${AREA}\n")
  endforeach()
endforeach()

# A pair of the list whose include went: the list should lose it too.
foreach(pair IN LISTS LEFT)
  if(pair MATCHES "^${AREA}/" AND NOT pair IN_LIST seen_left)
    message(WARNING "src/CMakeLists.txt lists \"${pair}\" as an upward include still left, but it is gone: drop it from the list.")
  endif()
endforeach()

if(wrong)
  message(FATAL_ERROR "Area ${AREA} may include only headers of the areas before it in src/CMakeLists.txt "
                      "(${ALLOWED}):\n${wrong}")
endif()
file(TOUCH ${STAMP})
