#!/usr/bin/env bash
# Runs every libFuzzer target of build-fuzz (make fuzz) for SECONDS each, a few
# at a time, starting from the seed corpus in fuzz/corpus/<target> and keeping
# new entries outside the tree in build-fuzz/corpus-out/<target>. Prints one
# line per target: executions and crashes (artifacts in build-fuzz/crashes/<target>).
#
#   scripts/run-fuzz.sh SECONDS [-j N] [target...]
#   FUZZ_JOBS=N          how many targets run at once (default: all cores)
#   FUZZ_DIR=build-fuzz  the fuzz build folder
#   FUZZ_RSS_MB=4096     libFuzzer's -rss_limit_mb and -malloc_limit_mb
set -euo pipefail

usage() { echo "usage: $0 SECONDS [-j N] [target...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
seconds=$1; shift
[[ $seconds =~ ^[0-9]+$ ]] || usage
jobs=${FUZZ_JOBS:-$(nproc)}
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    -j) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ $jobs =~ ^[1-9][0-9]*$ ]] || usage

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_DIR:-$root/build-fuzz}
rss=${FUZZ_RSS_MB:-4096}
if [ ${#targets[@]} -eq 0 ]; then
  while IFS= read -r exe; do targets+=("$(basename "$exe")"); done < <(
    find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz (run make fuzz)" >&2; exit 1; }

logs=$build/fuzz-logs
mkdir -p "$logs"

run_one() {
  local name=$1 exe=$build/fuzz/$1
  local out=$build/corpus-out/$name crashes=$build/crashes/$name
  mkdir -p "$out" "$crashes"
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  "$exe" "$out" "${seeds[@]}" -max_total_time="$seconds" -rss_limit_mb="$rss" -malloc_limit_mb="$rss" \
    -timeout=25 -print_final_stats=1 -artifact_prefix="$crashes/" -fork=1 -ignore_crashes=1 \
    >"$logs/$name.log" 2>&1 || true
  # The fork-mode parent reports "#<executions>: ... oom/timeout/crash: a/b/c" as it goes.
  local last execs crashes_found
  last=$(grep -E '^#[0-9]+: ' "$logs/$name.log" | tail -1)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"${last:-#0: }")
  crashes_found=$(grep -Eo 'oom/timeout/crash: [0-9]+/[0-9]+/[0-9]+' <<<"$last" | awk -F'[ /]' '{print $2 + $3 + $4}')
  printf '%-36s executions %12s  crashes %s  (artifacts in %s)\n' "$name" "${execs:-0}" "${crashes_found:-0}" "$crashes"
}
export -f run_one
export build root seconds rss logs

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
