#!/usr/bin/env bash
# Bucketing one year of one-minute futures bars into 15-minute bars: the engine
# beside pandas resampling the same OHLCV series, in the same run.
set -euo pipefail
dir=${1:-build-release}
bench="$dir/bench/engine_sessions_bench"
py=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bench" --dump-series="$tmp/series.csv"
# Seven repetitions, as pandas gets seven runs below: each side's best is compared.
"$bench" --benchmark_filter='BM_BucketYear15m' --benchmark_min_time=0.1 --benchmark_repetitions=7 \
  --benchmark_format=json >"$tmp/engine.json"

"$py" - "$tmp/series.csv" "$tmp/engine.json" <<'PY'
import json, sys, time
import pandas as pd

frame = pd.read_csv(sys.argv[1])
frame.index = pd.to_datetime(frame.pop("t"), unit="s")
rules = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"}

def run():
    # Bars stamped with their end, right-closed, as the engine does.
    return frame.resample("15min", closed="right", label="right").agg(rules).dropna(subset=["open"])

run()
best = float("inf")
for _ in range(7):
    start = time.perf_counter()
    out = run()
    best = min(best, time.perf_counter() - start)

report = json.load(open(sys.argv[2]))
runs = [b for b in report["benchmarks"]
        if b["name"].startswith("BM_BucketYear15m") and b.get("run_type", "iteration") == "iteration"]
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[runs[0]["time_unit"]]
times = [b["real_time"] * scale for b in runs]
engine_s = min(times)
print(f"minute bars: {len(frame)}")
print(f"engine 15-minute bucketing: {engine_s * 1e3:.3f} ms ({int(runs[0]['bars_out'])} bars)")
print(f"  best of {len(times)} repetitions (each a mean); their mean {sum(times) / len(times) * 1e3:.3f} ms")
print(f"pandas resample 15min:      {best * 1e3:.3f} ms ({len(out)} bars), best of 7 runs")
print(f"engine is {best / engine_s:.1f}x faster than pandas")
PY
