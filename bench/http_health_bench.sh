#!/usr/bin/env bash
# The service answering GET /health over loopback with keep-alive, measured
# with wrk beside nginx serving a static two-byte file on the same machine in
# the same run. Usage: bench/http_health_bench.sh [build dir]
set -euo pipefail
dir=${1:-build-release}
bin="$dir/orvanta"
threads=${WRK_THREADS:-4}
conns=${WRK_CONNECTIONS:-64}
secs=${WRK_SECONDS:-5}
rounds=${ROUNDS:-3}

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "no $bin: build it first (make bench)" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_ready() {  # url
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null --noproxy '*' "$1"; then return 0; fi
    sleep 0.1
  done
  echo "not ready: $1" >&2
  return 1
}

rate() {  # url -> requests per second
  wrk -t"$threads" -c"$conns" -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

# The service, headless, with a private data folder.
svc_port=$(free_port)
mkdir -p "$work/data"
ORVANTA_APP_DATA_DIR="$work/data" ORVANTA_INPROC_PORT="$svc_port" \
  "$bin" --headless >"$work/service.log" 2>&1 &
pids+=($!)
wait_ready "http://127.0.0.1:$svc_port/health"

# nginx with one worker per core, as the service has one thread per core.
ngx_port=$(free_port)
mkdir -p "$work/nginx/html" "$work/nginx/tmp"
printf ok >"$work/nginx/html/health"
chmod -R a+rX "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$ngx_port;
    location / { root $work/nginx/html; default_type text/plain; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_ready "http://127.0.0.1:$ngx_port/health"

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# Alternate the two so that both see the same machine load; report medians.
echo "wrk -t$threads -c$conns -d${secs}s, keep-alive, $(nproc) cores, median of $rounds rounds"
svc_runs=() ngx_runs=()
for _ in $(seq 1 "$rounds"); do
  svc_runs+=("$(rate "http://127.0.0.1:$svc_port/health")")
  ngx_runs+=("$(rate "http://127.0.0.1:$ngx_port/health")")
done
svc=$(printf '%s\n' "${svc_runs[@]}" | median)
ngx=$(printf '%s\n' "${ngx_runs[@]}" | median)
printf '%-34s %12s req/s  (%s)\n' "service GET /health" "$svc" "${svc_runs[*]}" \
  "nginx static file (reference)" "$ngx" "${ngx_runs[*]}"
awk -v a="$svc" -v b="$ngx" 'BEGIN { if (b > 0) printf "%-34s %12.2f\n", "service / nginx", a / b }'
