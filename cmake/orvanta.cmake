# Source discovery: every module is a .hpp/.cpp pair; its unit test sits beside it
# as <module>_test.cpp and a fuzz target as <module>_fuzz.cpp.

# orv_collect(<out_sources> <out_tests> DIRS <dir>...): library sources and unit
# tests below the given folders (recursively).
function(orv_collect out_sources out_tests)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE_DIRS" ${ARGN})
  set(all)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  foreach(dir IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER all EXCLUDE REGEX "^${dir}/")
  endforeach()
  set(sources ${all})
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(${out_sources} ${sources} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
endfunction()

# orv_add_test_executable(<name> SOURCES ... LIBS ...): one GoogleTest program,
# each test case registered with CTest.
function(orv_add_test_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ORV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORV_BINARY_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 300)
endfunction()

# orv_add_library(<name> <sources...>): a static library; a folder that holds no
# module yet still yields a linkable target.
function(orv_add_library name)
  set(sources ${ARGN})
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
endfunction()
