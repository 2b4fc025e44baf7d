#!/usr/bin/env bash
# Start-up time of the desktop program: from process start to the first
# GET /health 200 of the local service, and to the main page's load event
# (the "main window load finished" launcher line). Median of RUNS runs, each on
# a fresh data folder, beside the headless start-up to the first GET /health 200
# of the same build in the same run (the share of the window). Needs an X
# display; starts Xvfb through xvfb-run when DISPLAY is unset.
# Usage: desktop_startup_bench.sh [build-dir] [runs]
set -euo pipefail
BUILD=${1:-build-release}
RUNS=${2:-20}
EXE=$(realpath "$BUILD/orvanta")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
[ "$(id -u)" = 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
now_ms() { date +%s%3N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
health=() load=()
for i in $(seq "$RUNS"); do
  dir=$(mktemp -d)
  mkdir -m 700 "$dir/run"
  port=$(free_port)
  start=$(now_ms)
  ORVANTA_APP_DATA_DIR="$dir/data" XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/xdg" \
    XDG_CACHE_HOME="$dir/cache" ORVANTA_INPROC_PORT=$port "$EXE" >"$dir/out" 2>&1 &
  pid=$!
  h=""
  l=""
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
  children=$(pgrep -P "$pid" || true)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The web view's processes end after the program: the next start waits for
  # them (at most 5 s), so that no run shares the machine with the last one.
  for _ in $(seq 500); do
    alive=0
    for c in $children; do kill -0 "$c" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.01
  done
  rm -rf "$dir" 2>/dev/null || true
  [ -n "$h" ] && [ -n "$l" ] || { echo "run $i: the program did not start" >&2; exit 1; }
  health+=("$h")
  load+=("$l")
  echo "run $i: health ${h} ms, load ${l} ms"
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
echo "  reference, the same build headless to its first GET /health 200: $(median "${headless[@]}") ms"
