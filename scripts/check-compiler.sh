#!/usr/bin/env bash
# Refuses a build folder that was configured with another compiler than clang 19
# (a GCC 12 coroutine defect frees temporaries inside co_await twice). It reads
# the compiler CMake really used, which CMake records in
# <tree>/CMakeFiles/<version>/CMakeCXXCompiler.cmake whether the compiler came
# from the cache, the environment or CMakeLists.txt. A folder not configured yet
# passes.
#
#   scripts/check-compiler.sh <tree>...
#   scripts/check-compiler.sh --self-test
set -euo pipefail

# "ok", "none" (not configured) or the compiler the tree used, for one tree.
tree_compiler() {
  local tree=$1 record id version path
  record=$(find "$tree/CMakeFiles" -mindepth 2 -maxdepth 2 -name CMakeCXXCompiler.cmake 2>/dev/null | sort | tail -n 1)
  if [ -z "$record" ]; then
    echo none
    return
  fi
  id=$(sed -n 's/^set(CMAKE_CXX_COMPILER_ID "\(.*\)")$/\1/p' "$record")
  version=$(sed -n 's/^set(CMAKE_CXX_COMPILER_VERSION "\(.*\)")$/\1/p' "$record")
  path=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$record")
  if [ "$id" = Clang ] && [ "${version%%.*}" = 19 ]; then
    echo ok
  else
    echo "${path:-unknown} (${id:-unknown} ${version:-unknown})"
  fi
}

self_test() {
  local dir failed=0 got
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  mkdir -p "$dir/clang/CMakeFiles/3.25.1" "$dir/gcc/CMakeFiles/3.25.1" "$dir/clang14/CMakeFiles/3.25.1" "$dir/new"
  printf 'set(CMAKE_CXX_COMPILER "/usr/bin/clang++-19")\nset(CMAKE_CXX_COMPILER_ID "Clang")\nset(CMAKE_CXX_COMPILER_VERSION "19.1.7")\n' \
    >"$dir/clang/CMakeFiles/3.25.1/CMakeCXXCompiler.cmake"
  # A cache that names no compiler at all, as a configure by hand leaves it.
  echo 'CMAKE_CXX_COMPILER_AR:FILEPATH=/usr/bin/llvm-ar' >"$dir/clang/CMakeCache.txt"
  printf 'set(CMAKE_CXX_COMPILER "/usr/bin/c++")\nset(CMAKE_CXX_COMPILER_ID "GNU")\nset(CMAKE_CXX_COMPILER_VERSION "12.2.0")\n' \
    >"$dir/gcc/CMakeFiles/3.25.1/CMakeCXXCompiler.cmake"
  printf 'set(CMAKE_CXX_COMPILER "/usr/bin/clang++-14")\nset(CMAKE_CXX_COMPILER_ID "Clang")\nset(CMAKE_CXX_COMPILER_VERSION "14.0.6")\n' \
    >"$dir/clang14/CMakeFiles/3.25.1/CMakeCXXCompiler.cmake"
  for c in "clang|ok" "gcc|/usr/bin/c++ (GNU 12.2.0)" "clang14|/usr/bin/clang++-14 (Clang 14.0.6)" "new|none"; do
    got=$(tree_compiler "$dir/${c%%|*}")
    if [ "$got" != "${c#*|}" ]; then echo "tree ${c%%|*}: '$got', expected '${c#*|}'" >&2; failed=1; fi
  done
  [ $failed -eq 0 ] && echo "check-compiler self-test: ok"
  return $failed
}

if [ "${1:-}" = --self-test ]; then self_test; exit; fi
for tree in "$@"; do
  used=$(tree_compiler "$tree")
  case $used in
    ok | none) ;;
    *)
      echo "$tree was configured with another compiler than clang++-19: $used (a GCC 12 coroutine defect frees temporaries twice): remove it (make clean) and build again" >&2
      exit 1
      ;;
  esac
done
