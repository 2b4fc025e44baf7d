# Registers a GoogleTest program's cases with CTest, run after the program is
# linked (cmake -P): one CTest entry per test suite ("<Suite>.*", its cases run
# in one process), and one per case ("<Suite>.<Case>") for the cases whose
# full name matches OWN_PROCESS (those that need a process of their own). Starting
# a sanitised test program and its exit's leak scan cost about 0.1 s each, so
# a process per case made that most of the run's time.
#
#   -D TEST_EXECUTABLE=<program> -D CTEST_FILE=<file written>
#   -D WORKING_DIRECTORY=<dir> -D SOURCE_DIR=<dir> -D BINARY_DIR=<dir>
#   -D OWN_PROCESS=<regular expression, may be empty> -D COST=<n, may be empty>
#   -D CASE_TIMEOUT=<s> -D SUITE_TIMEOUT=<s> -D DISCOVERY_TIMEOUT=<s>
#
# A failing case is named in the entry's output (GoogleTest's "[  FAILED  ]"
# lines, shown by ctest --output-on-failure).

foreach(required TEST_EXECUTABLE CTEST_FILE WORKING_DIRECTORY CASE_TIMEOUT SUITE_TIMEOUT DISCOVERY_TIMEOUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "orv_gtest_suites.cmake: ${required} not set")
  endif()
endforeach()

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot list the cases of ${TEST_EXECUTABLE} (${result}):\n${listing}")
endif()

# Each value is written in a bracket argument, so any character but the
# closing bracket is kept as it is.
function(orv_quote value out)
  if(value MATCHES "]==]")
    message(FATAL_ERROR "orv_gtest_suites.cmake: cannot quote ${value}")
  endif()
  set(${out} "[==[${value}]==]" PARENT_SCOPE)
endfunction()

orv_quote("${TEST_EXECUTABLE}" q_program)
orv_quote("${WORKING_DIRECTORY}" q_workdir)
orv_quote("ORV_SOURCE_DIR=${SOURCE_DIR}" q_env)
orv_quote("ORV_BINARY_DIR=set:${BINARY_DIR}" q_env_mod)
set(cost_property)
if(NOT "${COST}" STREQUAL "")
  set(cost_property " COST ${COST}")
endif()
# A case that skips itself makes its own entry "Skipped". An entry of a whole
# suite is "Skipped" only when every case of it skipped and none failed: the
# output then ends with GoogleTest's list of skipped cases, right after its
# count of zero passed.
orv_quote("\\[  SKIPPED \\]" q_case_skip)
orv_quote("\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$"
          q_suite_skip)

set(script "")
function(orv_add_entry name filter timeout skip)
  orv_quote("${name}" q_name)
  orv_quote("--gtest_filter=${filter}" q_filter)
  string(APPEND script
    "add_test(${q_name} ${q_program} ${q_filter})\n"
    "set_tests_properties(${q_name} PROPERTIES WORKING_DIRECTORY ${q_workdir}"
    " ENVIRONMENT ${q_env} ENVIRONMENT_MODIFICATION ${q_env_mod}"
    " TIMEOUT ${timeout} SKIP_REGULAR_EXPRESSION ${skip}${cost_property})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

# The listing: a suite's line ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."),
# then its cases indented by two spaces ("  Case" or "  Case/0  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(suite_names)
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "^Running main\\(\\)")
    continue()
  endif()
  if(NOT line MATCHES "^  ")
    string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
    list(APPEND suite_names "${suite}")
    set(own_${suite})
    set(shared_${suite} 0)
  else()
    string(STRIP "${line}" test)
    string(REGEX REPLACE " +#.*" "" test "${test}")
    if(NOT "${OWN_PROCESS}" STREQUAL "" AND "${suite}.${test}" MATCHES "${OWN_PROCESS}")
      list(APPEND own_${suite} "${test}")
    else()
      math(EXPR shared_${suite} "${shared_${suite}} + 1")
    endif()
  endif()
endforeach()

foreach(suite IN LISTS suite_names)
  set(excluded)
  foreach(test IN LISTS own_${suite})
    orv_add_entry("${suite}.${test}" "${suite}.${test}" ${CASE_TIMEOUT} "${q_case_skip}")
    list(APPEND excluded "${suite}.${test}")
  endforeach()
  if(shared_${suite} GREATER 0)
    set(filter "${suite}.*")
    if(excluded)
      list(JOIN excluded ":" excluded)
      string(APPEND filter "-${excluded}")
    endif()
    orv_add_entry("${suite}.*" "${filter}" ${SUITE_TIMEOUT} "${q_suite_skip}")
  endif()
endforeach()

file(WRITE "${CTEST_FILE}" "${script}")
