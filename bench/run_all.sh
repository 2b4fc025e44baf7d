#!/usr/bin/env bash
# Runs every benchmark program of a release build; each prints its own reference figures.
set -euo pipefail
dir=${1:-build-release}
for b in "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
for s in bench/*_bench.sh; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s")"
  bash "$s" "$dir"
done
