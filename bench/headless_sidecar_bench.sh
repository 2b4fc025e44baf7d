#!/usr/bin/env bash
# The headless service with the shipped stand-in sidecar (real python3):
# 1. start-up from process start to the first GET /health 200, median of RUNS
#    starts, each on a fresh data folder and free ports, beside a Python
#    process with the stand-in's imports in the same rounds; both medians and
#    the median of the paired differences;
# 2. a request that the service forwards to the sidecar, median of 20, beside
#    the same request sent to the sidecar directly in the same run.
# Each request is one curl run on a new connection; curl's own transfer time
# is taken, so that curl's start-up does not count.
# With BASE_EXE set to another build's program, that build also starts in
# every round (in turns with this one), so that a change is measured against
# the build before it in the same rounds.
# Usage: [BASE_EXE=<program>] bench/headless_sidecar_bench.sh [build dir] [runs]
set -euo pipefail
dir=${1:-build-release}
runs=${2:-20}
requests=20
bin="$dir/orvanta"
base=""
[ -n "${BASE_EXE:-}" ] && base=$(realpath "$BASE_EXE")

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "no $bin: build it first (make bench)" >&2; exit 1; }

work=$(mktemp -d)
pid=""
stop_service() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
# Milliseconds of one GET on a new connection, as curl measures its transfer;
# fails unless the status is 200.
get_ms() {
  local out
  out=$(curl -s --noproxy '*' --max-time 5 -o /dev/null -w '%{http_code} %{time_total}' "$1") || return 1
  [ "${out%% *}" = 200 ] || { echo "status ${out%% *} for $1" >&2; return 1; }
  awk -v s="${out#* }" 'BEGIN {printf "%.2f", s * 1000}'
}

# Starts the service (program `$2`, this build's by default) on a fresh data
# folder; sets pid, svc_port and the start instant in milliseconds (start_ms).
start_service() {  # run number, program
  local data="$work/data-$1"
  mkdir -p "$data"
  svc_port=$(free_port)
  side_port=$(free_port)
  # Two ports asked for one after the other may be the same one.
  while [ "$side_port" = "$svc_port" ]; do side_port=$(free_port); done
  start_ms=$(date +%s%3N)
  ORVANTA_APP_DATA_DIR="$data" ORVANTA_INPROC_PORT="$svc_port" ORVANTA_PYTHON_FALLBACK_PORT="$side_port" \
    ORVANTA_STANDIN_ANSWERS="$work/answers.json" "${2:-$bin}" --headless >"$work/service-$1.log" 2>&1 &
  pid=$!
}

# Starts the service as start_service does and sets h to the milliseconds
# from its start to its first GET /health 200; stops the bench when it does
# not start.
measure_start() {  # run name, program
  start_service "$1" "$2"
  h=""
  for _ in $(seq 5000); do
    if [ "$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$svc_port/health" || true)" = 200 ]; then
      h=$(( $(date +%s%3N) - start_ms ))
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.002
  done
  [ -n "$h" ] || { echo "run $1: the service did not start" >&2; cat "$work/service-$1.log" >&2; exit 1; }
}

# The sidecar answers this path with 200 (a canned answer of the stand-in);
# the service has no route of its own for it, so it forwards it.
path=/api/bench/forwarded
printf '{"%s": {"s": "ok", "t": [1, 2, 3]}}\n' "$path" >"$work/answers.json"

# The reference: a Python process with the stand-in's imports, from start to
# exit, measured the same way (the sidecar's own share of every start-up). The
# interpreter the service finds first on a Debian system, isolated and without
# site packages as the sidecar runs, so that no shim or user site counts.
python_bin=/usr/bin/python3
[ -x "$python_bin" ] || python_bin=$(command -v python3)
python_round() {
  local t0
  t0=$(date +%s%3N)
  "$python_bin" -I -S -c 'import json, os, signal, socket, sys, threading, time; from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer'
  echo $(( $(date +%s%3N) - t0 ))
}
# Paired rounds: the service and the reference in the same round, taking turns
# in who goes first, so that a busy moment of the machine weighs on both.
health=() python=() diffs=() based=() base_diffs=()
# The base build's start of round `$1`, stopped at once: sets b.
base_round() {
  measure_start "base-$1" "$base"
  b=$h
  stop_service
}
for i in $(seq "$runs"); do
  [ "$i" -gt 1 ] && stop_service
  if [ $((i % 2)) = 0 ]; then p=$(python_round); fi
  if [ -n "$base" ] && [ $((i % 2)) = 1 ]; then base_round "$i"; fi
  # In this shell, not a subshell: the service's pid and ports stay known here.
  measure_start "$i" "$bin"
  if [ $((i % 2)) = 1 ]; then p=$(python_round); fi
  health+=("$h")
  python+=("$p")
  diffs+=($((h - p)))
  line="round $i: service ${h} ms, python reference ${p} ms"
  if [ -n "$base" ] && [ $((i % 2)) = 0 ]; then
    stop_service
    base_round "$i"
    # This build serves the forwarding part below.
    if [ "$i" = "$runs" ]; then measure_start "$i-again" "$bin"; fi
  fi
  if [ -n "$base" ]; then
    based+=("$b")
    base_diffs+=($((health[-1] - b)))
    line+=", base build ${b} ms"
  fi
  echo "$line"
done
echo "start-up to first GET /health 200: median ${runs}: $(median "${health[@]}") ms (runs: ${health[*]})"
echo "  reference, $python_bin -I -S with the stand-in's imports: median ${runs}: $(median "${python[@]}") ms"
echo "  median of the paired differences (service - reference): $(median "${diffs[@]}") ms"
if [ -n "$base" ]; then
  echo "  base build $base: median ${runs}: $(median "${based[@]}") ms (runs: ${based[*]})"
  echo "  median of the paired differences (service - base build): $(median "${base_diffs[@]}") ms"
fi

# The last service is still running, its sidecar on the port given to it.
side=$side_port
direct=() forwarded=()
get_ms "http://127.0.0.1:$side$path" >/dev/null
get_ms "http://127.0.0.1:$svc_port$path" >/dev/null
for _ in $(seq "$requests"); do
  direct+=("$(get_ms "http://127.0.0.1:$side$path")")
  forwarded+=("$(get_ms "http://127.0.0.1:$svc_port$path")")
done
echo "GET $path, median of $requests: forwarded $(median "${forwarded[@]}") ms, direct to the stand-in $(median "${direct[@]}") ms"
echo "  forwarded: ${forwarded[*]}"
echo "  direct:    ${direct[*]}"
