# Source discovery: every module is a .hpp/.cpp pair; its unit test sits beside it
# as <module>_test.cpp and a fuzz target as <module>_fuzz.cpp.
#
# Build speed: every library and test program is a unity build (batches of
# ORV_UNITY_BATCH files) with precompiled headers, so the heavy headers most files
# share (the standard library, nlohmann-json, Boost.Asio, GoogleTest) are parsed
# once per target instead of once per file, and their templates are instantiated
# once per batch.

option(ORV_UNITY "Unity builds of the libraries and test programs" ON)
# Each batch instantiates and optimises its own copy of the JSON and Asio
# templates it uses: batches of 16 cut the product's 75 batches to 51, and the
# four largest folders (platform, routes, history, the engine's root) took 436
# CPU-s against 487 in batches of 8 (Debug ASan+UBSan, no compiler cache).
set(ORV_UNITY_BATCH 16 CACHE STRING "Files per unity batch")
# Test files share far more (GoogleTest, the fixtures, the service's headers)
# than they add: three batches of eight route tests took 158 s of compiler time
# where the same files as one batch took 111 s.
set(ORV_UNITY_TEST_BATCH 24 CACHE STRING "Files per unity batch of the test programs")
option(ORV_PCH "Precompiled headers for the libraries and test programs" ON)
# The test programs' own code (the cases, fixtures and fakes) is compiled with
# these flags after the tree's own, in a Debug tree: with the sanitizers, the
# optimiser and the code generator took 143 s of the 161 s one batch of route
# tests took at -O1, and 37 s in all at -O0. The libraries under test keep the
# tree's level (see orv_link_libraries_first).
set(ORV_TEST_CODE_FLAGS "-O0" CACHE STRING "Extra compile flags of the test programs' own code in a Debug tree")

# The headers behind most of the compile time, measured with -H over the tree.
set(ORV_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>)
set(ORV_PCH_JSON <nlohmann/json.hpp>)
set(ORV_PCH_ASIO <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)
set(ORV_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# orv_speed_up(<target> [JSON] [ASIO] [TEST]): unity batches and the precompiled
# standard headers, plus the named groups of third-party headers.
function(orv_speed_up target)
  cmake_parse_arguments(ARG "JSON;ASIO;TEST" "" "" ${ARGN})
  if(ORV_UNITY)
    # Batches are cut per folder, so a file added to one subsystem reshuffles only
    # that folder's batches and the compiler cache keeps every other batch.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    set(batch_size ${ORV_UNITY_BATCH})
    if(ARG_TEST)
      set(batch_size ${ORV_UNITY_TEST_BATCH})
    endif()
    get_target_property(target_sources ${target} SOURCES)
    set(seen_dirs)
    foreach(source IN LISTS target_sources)
      if(NOT source MATCHES "\\.cpp$")
        continue()
      endif()
      get_filename_component(source_path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      get_filename_component(source_dir ${source_path} DIRECTORY)
      file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${source_dir})
      string(MAKE_C_IDENTIFIER "${target}_${rel_dir}" dir_key)
      if(NOT DEFINED count_${dir_key})
        set(count_${dir_key} 0)
      endif()
      math(EXPR batch "${count_${dir_key}} / ${batch_size}")
      math(EXPR count_${dir_key} "${count_${dir_key}} + 1")
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${dir_key}_${batch}")
    endforeach()
  endif()
  if(ORV_PCH)
    set(headers ${ORV_PCH_STD})
    if(ARG_JSON)
      list(APPEND headers ${ORV_PCH_JSON})
    endif()
    if(ARG_ASIO)
      list(APPEND headers ${ORV_PCH_ASIO})
    endif()
    if(ARG_TEST)
      list(APPEND headers ${ORV_PCH_TEST})
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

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

# orv_project_static_libraries(<out> <target>...): the project's static libraries
# among the targets and everything they link, each once, in link order.
function(orv_project_static_libraries out)
  set(found)
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending lib)
    if(NOT TARGET ${lib} OR lib IN_LIST found)
      continue()
    endif()
    get_target_property(imported ${lib} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${lib} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    list(APPEND found ${lib})
    get_target_property(deps ${lib} LINK_LIBRARIES)
    if(deps)
      list(APPEND pending ${deps})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# orv_link_libraries_first(<program> <libs>...): the object files of the project's
# libraries go on the link line before the program's own, so where a library and
# the program both carry a copy of one inline function or template instance, the
# linker keeps the library's. Otherwise a test program compiled without
# optimisation would run the code under test, its JSON writer for one, at -O0
# (a copy given in an archive loses to one in an object named on the line).
# Libraries of test code (ORV_TEST_CODE, compiled like the test programs' own
# code) go after every product library, so their copies never win either.
function(orv_link_libraries_first program)
  orv_project_static_libraries(libs ${ARGN})
  set(product_libs)
  set(test_code_libs)
  foreach(lib IN LISTS libs)
    get_target_property(test_code ${lib} ORV_TEST_CODE)
    if(test_code)
      list(APPEND test_code_libs ${lib})
    else()
      list(APPEND product_libs ${lib})
    endif()
  endforeach()
  # Each BEFORE goes in front of the ones given earlier: the test code first.
  foreach(lib IN LISTS test_code_libs product_libs)
    target_link_options(${program} BEFORE PRIVATE $<TARGET_OBJECTS:${lib}>)
  endforeach()
endfunction()

# orv_mark_test_code(<target>): a library of test code (fakes, fixtures) is
# compiled with the test programs' flags and linked after the product's code.
function(orv_mark_test_code target)
  set_target_properties(${target} PROPERTIES ORV_TEST_CODE ON)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:${ORV_TEST_CODE_FLAGS}>)
endfunction()

# orv_register_test_suites(<program> <own-process regex> <cost>): once the
# program is linked, its listing of cases is turned into CTest entries
# (cmake/orv_gtest_suites.cmake); CTest includes them when it runs.
function(orv_register_test_suites name own_process cost)
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
            -D TEST_EXECUTABLE=$<TARGET_FILE:${name}>
            -D CTEST_FILE=${tests_file}
            -D WORKING_DIRECTORY=${CMAKE_BINARY_DIR}
            -D SOURCE_DIR=${CMAKE_SOURCE_DIR}
            -D BINARY_DIR=${CMAKE_BINARY_DIR}
            -D OWN_PROCESS=${own_process}
            -D COST=${cost}
            -D CASE_TIMEOUT=300
            -D SUITE_TIMEOUT=600
            -D DISCOVERY_TIMEOUT=60
            -P ${CMAKE_SOURCE_DIR}/cmake/orv_gtest_suites.cmake
    BYPRODUCTS ${tests_file}
    VERBATIM)
  # A program not built yet is one failing entry, not a silently empty run.
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# orv_add_test_executable(<name> SOURCES ... LIBS ... [ASIO] [OWN_MAIN] [COST <n>]
#                         [OWN_PROCESS <regex>]):
# one GoogleTest program, each test suite registered with CTest as one entry
# ("<Suite>.*", its cases run in one process), and each case whose full name
# ("Suite.Case") matches OWN_PROCESS as an entry (and a process) of its own.
# With OWN_MAIN one of the sources holds main(). COST is the CTest cost of each
# entry: a parallel run starts the entries of higher cost first.
function(orv_add_test_executable name)
  cmake_parse_arguments(ARG "ASIO;OWN_MAIN" "COST;OWN_PROCESS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_OWN_MAIN)
    set(gtest_entry GTest::gtest)
  else()
    set(gtest_entry GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock ${gtest_entry} nlohmann_json::nlohmann_json)
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:${ORV_TEST_CODE_FLAGS}>)
  # A position-dependent program starts faster: the loader has no relative
  # relocations to apply to its pages (half a million in a sanitised test
  # program) and they stay shared with the page cache. ctest starts one
  # process per suite, so this is a large part of a short suite's time.
  target_link_options(${name} PRIVATE -no-pie)
  orv_link_libraries_first(${name} ${ARG_LIBS})
  if(ARG_ASIO)
    orv_speed_up(${name} JSON ASIO TEST)
  else()
    orv_speed_up(${name} JSON TEST)
  endif()
  orv_register_test_suites(${name} "${ARG_OWN_PROCESS}" "${ARG_COST}")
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
