#!/usr/bin/env bash
# The in-process indicators beside pandas doing the same rolling means, as-of
# merges and ratios over the same series, in the same run; then the payload
# writer beside nlohmann-json's dump, and GET /ma750_resonance at "60" beside
# its three /history calls made alone.
set -euo pipefail
dir=${1:-build-release}
bench="$dir/bench/indicators_bench"
py=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bench" --dump-series="$tmp/series.csv"
"$bench" --benchmark_min_time=0.5 --benchmark_format=json >"$tmp/native.json"

"$py" - "$tmp/series.csv" "$tmp/native.json" <<'PY'
import json, sys, time
import numpy as np
import pandas as pd

frame = pd.read_csv(sys.argv[1])
series = {k: g[["t", "v"]].reset_index(drop=True) for k, g in frame.groupby("kind")}

def relative_strength():
    stock, bench = series["stock"], series["bench"]
    merged = pd.merge_asof(stock, bench.rename(columns={"v": "b"}), on="t")
    ratio = merged["v"] / merged["b"].replace(0, np.nan)
    mean = ratio.rolling(52).mean()
    return ((ratio / mean - 1) * 100).round(4)

def ma750():
    days = pd.DataFrame({"t": series["stock"]["t"] + 86399})
    out = days
    for name in ("m15", "m30", "m60"):
        s = series[name].copy()
        s[name] = s["v"].rolling(750).mean()
        out = pd.merge_asof(out, s[["t", name]], on="t")
    cols = out[["m15", "m30", "m60"]].where(lambda x: x != 0)
    spread = (cols.max(axis=1) / cols.min(axis=1) - 1) * 100
    spread[cols.count(axis=1) < 2] = np.nan
    return out.round(4), spread.round(4)

def best(fn):
    fn()
    b = float("inf")
    for _ in range(7):
        s = time.perf_counter()
        fn()
        b = min(b, time.perf_counter() - s)
    return b

report = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[2]))["benchmarks"]}
def secs(name):
    b = report[name]
    return b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]

rs_py, ma_py = best(relative_strength), best(ma750)
print(f"relative strength (2,500 closes, window 52): native {secs('BM_RelativeStrength52')*1e3:.3f} ms, "
      f"pandas {rs_py*1e3:.3f} ms, {rs_py / secs('BM_RelativeStrength52'):.1f}x")
print(f"MA750 daily (40,000/20,000/10,000 bars onto 2,500): native {secs('BM_Ma750Daily')*1e3:.3f} ms, "
      f"pandas {ma_py*1e3:.3f} ms, {ma_py / secs('BM_Ma750Daily'):.1f}x")
enc, dump = secs("BM_EncodeFourColumns"), secs("BM_ReferenceJsonDump")
print(f"four 16,000-element columns: writer {enc*1e3:.3f} ms, nlohmann dump {dump*1e3:.3f} ms, {dump/enc:.1f}x")
route, calls = secs("BM_Ma750Route60"), secs("BM_ReferenceHistoryCalls60")
print(f"GET /ma750_resonance at 60: {route*1e3:.2f} ms, its three /history calls alone {calls*1e3:.2f} ms, "
      f"{(route/calls - 1)*100:+.0f}%")
PY
