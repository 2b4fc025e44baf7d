#!/usr/bin/env bash
# Configures a build tree when it is new or when one of the given -D settings
# differs from its cache, then builds it; each step says what it does in one
# line. CMake's messages go to <tree>/configure.log (shown when it fails); the
# build shows Ninja's own progress line on a terminal, and elsewhere only what
# the compiler says.
#
#   scripts/build-tree.sh <tree> <what is built> <jobs> [target...] -- [cmake options...]
set -euo pipefail
tree=$1 what=$2 jobs=$3
shift 3
targets=()
while (($#)) && [ "$1" != -- ]; do targets+=(--target "$1"); shift; done
[ "${1:-}" = -- ] && shift
options=("$@")

# True when every -DNAME=VALUE or -DNAME:TYPE=VALUE option is already in the cache.
cache_matches() {
  local cache=$tree/CMakeCache.txt option name value
  [ -f "$tree/build.ninja" ] && [ -f "$cache" ] || return 1
  for option in "${options[@]}"; do
    case "$option" in -D*=*) ;; *) continue ;; esac
    name=${option#-D}
    value=${name#*=}
    name=${name%%=*}
    name=${name%%:*}
    grep -qxF -- "$name:$(sed -n "s/^$name:\([A-Z]*\)=.*/\1/p" "$cache" | head -n 1)=$value" "$cache" || return 1
  done
}

if ! cache_matches; then
  echo "make: configuring $tree (${options[*]}) (log: $tree/configure.log)"
  mkdir -p "$tree"
  if ! cmake -S . -B "$tree" -G Ninja "${options[@]}" >"$tree/configure.log" 2>&1; then
    cat "$tree/configure.log" >&2
    exit 1
  fi
fi
echo "make: building $what in $tree with $jobs jobs"
if [ -t 1 ]; then
  cmake --build "$tree" -j "$jobs" "${targets[@]}"
else
  cmake --build "$tree" -j "$jobs" "${targets[@]}" -- --quiet
fi
