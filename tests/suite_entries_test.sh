#!/bin/bash
# The CTest entries cmake/orv_gtest_suites.cmake makes of a test program's
# listing, run by a real ctest against a stand-in program that prints what
# GoogleTest prints: a suite's entry fails when any case failed (also when
# another skipped), is skipped only when every case skipped, and the cases
# given a process of their own run alone and are left out of their suite's
# filter.
#
#   suite_entries_test.sh <source tree> [cmake] [ctest]
set -u
source_dir=${1:?usage: suite_entries_test.sh <source tree> [cmake] [ctest]}
cmake=${2:-cmake}
ctest=${3:-ctest}
work=$(mktemp -d "${TMPDIR:-/tmp}/orv-suite-entries-XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

cat >"$work/program" <<'PROGRAM'
#!/bin/bash
# Prints GoogleTest's listing or, for one filter, the summary a run of it ends with.
summary() { printf '[==========] %s tests from 1 test suite ran. (0 ms total)\n' "$1"; }
case "$1" in
  --gtest_list_tests)
    printf 'Running main() from gtest_main.cc\nAllSkip.\n  A\n  B\nSkipFail.\n  A\n  B\n'
    printf 'SkipPass.\n  A\n  B\nMixed.\n  Alone\n  Shared\nValues/Param.\n  Case/0  # GetParam() = 1\n' ;;
  --gtest_filter='AllSkip.*')
    summary 2; printf '[  PASSED  ] 0 tests.\n[  SKIPPED ] 2 tests, listed below:\n'
    printf '[  SKIPPED ] AllSkip.A\n[  SKIPPED ] AllSkip.B\n' ;;
  --gtest_filter='SkipFail.*')
    summary 2; printf '[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] SkipFail.A\n'
    printf '[  FAILED  ] 1 test, listed below:\n[  FAILED  ] SkipFail.B\n\n 1 FAILED TEST\n'; exit 1 ;;
  --gtest_filter='SkipPass.*')
    summary 2; printf '[  PASSED  ] 1 test.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] SkipPass.A\n' ;;
  --gtest_filter='Mixed.Alone')
    summary 1; printf '[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] Mixed.Alone\n' ;;
  --gtest_filter='Mixed.*-Mixed.Alone' | --gtest_filter='Values/Param.*')
    summary 1; printf '[  PASSED  ] 1 test.\n' ;;
  *) echo "unexpected arguments: $*"; exit 3 ;;
esac
PROGRAM
chmod +x "$work/program"

if ! "$cmake" -D TEST_EXECUTABLE="$work/program" -D CTEST_FILE="$work/CTestTestfile.cmake" -D WORKING_DIRECTORY="$work" \
     -D SOURCE_DIR="$source_dir" -D BINARY_DIR="$work" -D 'OWN_PROCESS=^Mixed\.Alone$' -D COST= \
     -D CASE_TIMEOUT=60 -D SUITE_TIMEOUT=60 -D DISCOVERY_TIMEOUT=60 \
     -P "$source_dir/cmake/orv_gtest_suites.cmake" >"$work/cmake.log" 2>&1; then
  cat "$work/cmake.log"
  exit 1
fi
(cd "$work" && "$ctest" --output-on-failure >"$work/ctest.log" 2>&1)

failures=0
expect() {  # <entry> <status as ctest reports it>
  if ! grep -qE "Test +#[0-9]+: $(printf '%s' "$1" | sed 's/[.*/]/\\&/g') \.+[* ]*$2 " "$work/ctest.log"; then
    echo "expected $1 to be $2"
    failures=$((failures + 1))
  fi
}
expect 'AllSkip.*' Skipped
expect 'SkipFail.*' Failed
expect 'SkipPass.*' Passed
expect 'Mixed.Alone' Skipped
expect 'Mixed.*' Passed
expect 'Values/Param.*' Passed
if ! grep -q '^\[  FAILED  \] SkipFail.B$' "$work/ctest.log"; then
  echo "the failing entry's output does not name its failing case"
  failures=$((failures + 1))
fi
entries=$(grep -c '^add_test(' "$work/CTestTestfile.cmake")
if [ "$entries" != 6 ]; then
  echo "expected 6 entries, found $entries"
  failures=$((failures + 1))
fi
if [ "$failures" != 0 ]; then
  cat "$work/ctest.log"
  exit 1
fi
echo "suite entries: 6 entries, each with the status its cases give"
