#!/usr/bin/env bash
# Start-up time of the desktop program: from process start to the first
# GET /health 200 of the local service, and to the main page's load event
# (the "main window load finished" launcher line). Beside it, in the same
# rounds and in turns, the floor: a bare WebKitGTK program of our own
# (bare_webview_window, built with the benchmarks) that opens a window and
# loads the same page the product loads: the shipped index.html, from a
# loopback HTTP server started before the rounds, at the same URL form
# (http://127.0.0.1:<port>/?ov_local_history_token=<token>). Median of RUNS
# rounds, each start on a fresh data folder, then the median of the paired
# differences; and the same build headless to its first GET /health 200.
# With BASE_EXE set to another build's program (its window shell module beside
# it), that build also starts in every round, so that a change is measured
# against the build before it in the same rounds. Needs an X display; starts
# Xvfb through xvfb-run when DISPLAY is unset.
# Usage: [BASE_EXE=<program>] desktop_startup_bench.sh [build-dir] [runs]
set -euo pipefail
BUILD=${1:-build-release}
RUNS=${2:-20}
EXE=$(realpath "$BUILD/orvanta")
BASE=""
[ -n "${BASE_EXE:-}" ] && BASE=$(realpath "$BASE_EXE")
PAGE_DIR=$(realpath "$(dirname "$0")/../resources/charting_library-master-main")
BARE=$(realpath "$BUILD/bench/bare_webview_window" 2>/dev/null || realpath "$BUILD/bare_webview_window")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
[ "$(id -u)" = 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
now_ms() { date +%s%3N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# The bare program's page server: the product's front-end folder over loopback
# HTTP, up before the first round (the product's own service is part of its
# time; this one stands for a service that is already there).
page_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$PAGE_DIR" "$page_port" >/dev/null 2>&1 &
page_pid=$!
trap 'kill -TERM "$page_pid" 2>/dev/null || true; wait "$page_pid" 2>/dev/null || true' EXIT
for _ in $(seq 500); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$page_port/" || true)" = 200 ] && break
  sleep 0.01
done
BARE_URL="http://127.0.0.1:$page_port/?ov_local_history_token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
# Ends a round's program `$1` (started by this shell) and removes its folder
# `$2`. A web view's processes end after its program: this waits for them (at
# most 5 s), so that no start shares the machine with them.
stop_round() {
  local children alive
  children=$(pgrep -P "$1" || true)
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for _ in $(seq 500); do
    alive=0
    for c in $children; do kill -0 "$c" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.01
  done
  rm -rf "$2" 2>/dev/null || true
}
# One start of the bare program: its time to "load finished" in ms.
bare_round() {
  local dir start pid l=""
  dir=$(mktemp -d)
  mkdir -m 700 "$dir/run"
  start=$(now_ms)
  XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/xdg" XDG_CACHE_HOME="$dir/cache" HOME="$dir" \
    "$BARE" "$BARE_URL" >"$dir/out" 2>&1 &
  pid=$!
  for _ in $(seq 3000); do
    if grep -q "load finished" "$dir/out" 2>/dev/null; then l=$(( $(now_ms) - start )); break; fi
    sleep 0.01
  done
  stop_round "$pid" "$dir"
  [ -n "$l" ] || { echo "the bare web view program did not load its page" >&2; exit 1; }
  echo "$l"
}
# One windowed start of the program `$1`: "<to /health 200> <to the main
# page's load event>" in ms.
product_round() {
  local dir port start pid h="" l=""
  dir=$(mktemp -d)
  mkdir -m 700 "$dir/run"
  port=$(free_port)
  start=$(now_ms)
  ORVANTA_APP_DATA_DIR="$dir/data" XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/xdg" \
    XDG_CACHE_HOME="$dir/cache" ORVANTA_INPROC_PORT=$port "$1" >"$dir/out" 2>&1 &
  pid=$!
  for _ in $(seq 3000); do
    if [ -z "$h" ] && [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$port/health" || true)" = 200 ]; then
      h=$(( $(now_ms) - start ))
    fi
    if [ -n "$h" ] && grep -q "main window load finished" "$dir/data/runtime/launcher.log" 2>/dev/null; then
      l=$(( $(now_ms) - start ))
      break
    fi
    sleep 0.01
  done
  stop_round "$pid" "$dir"
  [ -n "$h" ] && [ -n "$l" ] || { echo "$1 did not start" >&2; exit 1; }
  echo "$h $l"
}
health=() load=() bare=() base=()
for i in $(seq "$RUNS"); do
  # The programs take turns in who starts first.
  if [ $((i % 2)) = 0 ]; then
    b=$(bare_round); bare+=("$b")
    if [ -n "$BASE" ]; then read -r _ bl < <(product_round "$BASE"); base+=("$bl"); fi
  fi
  read -r h l < <(product_round "$EXE")
  health+=("$h")
  load+=("$l")
  if [ $((i % 2)) = 1 ]; then
    if [ -n "$BASE" ]; then read -r _ bl < <(product_round "$BASE"); base+=("$bl"); fi
    b=$(bare_round); bare+=("$b")
  fi
  echo "round $i: health ${h} ms, load ${l} ms; bare web view load ${b} ms${BASE:+; base build load ${bl} ms}"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
# The reference: the same build without a window, to its first GET /health 200.
headless=()
for i in $(seq "$RUNS"); do
  dir=$(mktemp -d)
  port=$(free_port)
  start=$(now_ms)
  ORVANTA_APP_DATA_DIR="$dir/data" ORVANTA_INPROC_PORT=$port "$EXE" --headless >"$dir/out" 2>&1 &
  pid=$!
  h=""
  for _ in $(seq 3000); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$port/health" || true)" = 200 ]; then
      h=$(( $(now_ms) - start ))
      break
    fi
    sleep 0.002
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
  [ -n "$h" ] || { echo "headless run $i: the service did not start" >&2; exit 1; }
  headless+=("$h")
done
echo "median to first GET /health 200: $(median "${health[@]}") ms"
echo "median to the main page's load event: $(median "${load[@]}") ms"
echo "  floor, a bare WebKitGTK window loading the same page: $(median "${bare[@]}") ms"
diffs=()
for i in "${!load[@]}"; do diffs+=($((load[i] - bare[i]))); done
echo "  median of the paired differences (product - floor): $(median "${diffs[@]}") ms; ratio of the medians: $(awk -v a="$(median "${load[@]}")" -v b="$(median "${bare[@]}")" 'BEGIN {printf "%.2f", a / b}')"
if [ -n "$BASE" ]; then
  diffs=()
  for i in "${!base[@]}"; do diffs+=($((base[i] - bare[i]))); done
  echo "  base build $BASE to the load event: $(median "${base[@]}") ms; median of its paired differences to the floor: $(median "${diffs[@]}") ms"
  diffs=()
  for i in "${!base[@]}"; do diffs+=($((load[i] - base[i]))); done
  echo "  median of the paired differences (this build - base build): $(median "${diffs[@]}") ms"
fi
echo "  reference, the same build headless to its first GET /health 200: $(median "${headless[@]}") ms"
