#!/usr/bin/env bash
# Runs every libFuzzer target of build-fuzz (make fuzz) for SECONDS each, a few
# at a time, starting from the seed corpus in fuzz/corpus/<target> and keeping
# new entries outside the tree in build-fuzz/corpus-out/<target>. Prints one
# line per target: executions and findings (crashes, time-outs, out-of-memory;
# artifacts in build-fuzz/crashes/<target>), and fails when any target found one.
#
#   scripts/run-fuzz.sh SECONDS [-j N] [target...]
#   FUZZ_JOBS=N          how many targets run at once (default: all cores)
#   FUZZ_DIR=build-fuzz  the fuzz build folder
#   FUZZ_RSS_MB=4096     libFuzzer's -rss_limit_mb and -malloc_limit_mb
set -euo pipefail

usage() { echo "usage: $0 SECONDS [-j N] [target...] | --self-test" >&2; exit 2; }
[ $# -ge 1 ] || usage

# The sum of the "oom/timeout/crash: a/b/c" counts of a libFuzzer status line (0 without them).
findings_of() {
  local counts
  counts=$(grep -Eo 'oom/timeout/crash: [0-9]+/[0-9]+/[0-9]+' <<<"$1" | sed -E 's/^[^:]*: //') || true
  [ -n "$counts" ] || { echo 0; return; }
  IFS=/ read -r oom timeout crash <<<"$counts"
  echo $((oom + timeout + crash))
}

# The status-line reading against lines libFuzzer's fork mode prints.
self_test() {
  local line want got failed=0
  while IFS='|' read -r want line; do
    got=$(findings_of "$line")
    if [ "$got" != "$want" ]; then echo "findings_of '$line': $got, expected $want" >&2; failed=1; fi
  done <<'CASES'
0|#1024: cov: 311 ft: 900 corp: 40/2Kb exec/s: 512 oom/timeout/crash: 0/0/0 time: 2s job: 1 dft_time: 0
1|#9000: cov: 311 ft: 900 corp: 40/2Kb exec/s: 512 oom/timeout/crash: 0/0/1 time: 9s job: 4 dft_time: 0
1|#9000: cov: 311 ft: 900 corp: 40/2Kb exec/s: 512 oom/timeout/crash: 0/1/0 time: 9s job: 4 dft_time: 0
6|#9000: cov: 311 ft: 900 corp: 40/2Kb exec/s: 512 oom/timeout/crash: 1/2/3 time: 9s job: 4 dft_time: 0
0|
CASES
  [ $failed -eq 0 ] && echo "run-fuzz self-test: ok"
  return $failed
}
if [ "${1:-}" = --self-test ]; then self_test; exit; fi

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
  # The fork-mode parent reports "#<executions>: ... oom/timeout/crash: a/b/c" as it goes;
  # every input it kept as an artifact counts too, so a finding is never reported as none.
  local last execs findings artifacts
  last=$(grep -E '^#[0-9]+: ' "$logs/$name.log" | tail -1)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"${last:-#0: }")
  findings=$(findings_of "$last")
  artifacts=$(find "$crashes" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'oom-*' -o -name 'timeout-*' \
    -o -name 'leak-*' -o -name 'slow-unit-*' \) | wc -l)
  [ "$artifacts" -gt "$findings" ] && findings=$artifacts
  printf '%-36s executions %12s  findings %s  (artifacts in %s)\n' "$name" "${execs:-0}" "$findings" "$crashes"
  [ "$findings" -eq 0 ] || touch "$logs/$name.found"
}

export -f run_one findings_of
export build root seconds rss logs

rm -f "$logs"/*.found
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
# Any finding fails the run.
if compgen -G "$logs/*.found" >/dev/null; then
  echo "findings in: $(basename -s .found "$logs"/*.found | tr '\n' ' ')" >&2
  exit 1
fi
