#!/usr/bin/env bash
# The service answering POST /client_log (an ordinary entry queued to the
# background log writer) beside GET /health on the same service in the same
# run, both under wrk with keep-alive. Usage: bench/client_log_bench.sh [build dir]
set -euo pipefail
dir=${1:-build-release}
bin="$dir/orvanta"
threads=${WRK_THREADS:-4}
conns=${WRK_CONNECTIONS:-64}
secs=${WRK_SECONDS:-5}
rounds=${ROUNDS:-3}

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "no $bin: build it first (make bench)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$work/data"
ORVANTA_APP_DATA_DIR="$work/data" ORVANTA_INPROC_PORT="$port" ORVANTA_AUTH_SERVER_URL="http://127.0.0.1:1" \
  "$bin" --headless >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$port/health" && break
  sleep 0.1
done

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"level":"info","source":"chart","message":"bar update","symbol":"SH600000","interval":"1D","seq":7}'
LUA

# Requests per second; answers other than 2xx (a full log queue answers 503)
# are reported on standard error.
rate() {
  wrk -t"$threads" -c"$conns" -d"${secs}s" "$@" |
    awk '/Non-2xx/ {print "  non-2xx answers: " $NF > "/dev/stderr"} /Requests\/sec/ {print $2}'
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "wrk -t$threads -c$conns -d${secs}s, keep-alive, $(nproc) cores, median of $rounds rounds"
log_runs=() health_runs=()
for _ in $(seq 1 "$rounds"); do
  log_runs+=("$(rate -s "$work/post.lua" "http://127.0.0.1:$port/client_log")")
  health_runs+=("$(rate "http://127.0.0.1:$port/health")")
done
log=$(printf '%s\n' "${log_runs[@]}" | median)
health=$(printf '%s\n' "${health_runs[@]}" | median)
printf '%-34s %12s req/s  (%s)\n' "service POST /client_log" "$log" "${log_runs[*]}" \
  "service GET /health (reference)" "$health" "${health_runs[*]}"
awk -v a="$log" -v b="$health" 'BEGIN { if (b > 0) printf "%-34s %12.2f (aim: 0.5 or more)\n", "client_log / health", a / b }'
