#!/usr/bin/env bash
# Builds the fuzz targets with source coverage (clang's -fprofile-instr-generate
# -fcoverage-mapping, tree build-fuzz-cov), runs each over its seed corpus in
# fuzz/corpus/<target> once, and reports which of the named functions ran.
#
#   scripts/fuzz-coverage.sh [FUNCTIONS_FILE]
# FUNCTIONS_FILE: one function name a line (default: every function of the
# targets' own files is left out; the per-target summaries are printed).
# Output: build-fuzz-cov/coverage/<target>.profdata, functions.txt (name, count
# of calls summed over the targets) and, for FUNCTIONS_FILE, reached/missing lists.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tree=${COVERAGE_DIR:-$root/build-fuzz-cov}
jobs=${JOBS:-$(nproc)}
profdata=llvm-profdata-19
cov=llvm-cov-19
flags="-fprofile-instr-generate -fcoverage-mapping"

if [ ! -f "$tree/build.ninja" ]; then
  CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORV_FUZZ=ON -DORV_TESTS=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
fi
targets=()
for d in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
cmake --build "$tree" -j "$jobs" --target "${targets[@]}"

out=$tree/coverage
rm -rf "$out"
mkdir -p "$out"
: >"$out/functions.raw"
for t in "${targets[@]}"; do
  LLVM_PROFILE_FILE="$out/$t.%p.profraw" "$tree/fuzz/$t" -runs=0 "$root/fuzz/corpus/$t" >"$out/$t.log" 2>&1
  "$profdata" merge -sparse "$out/$t".*.profraw -o "$out/$t.profdata"
  rm -f "$out/$t".*.profraw
  # Every function with its execution count (demangled names, file-local ones too).
  "$cov" export -summary-only=false -skip-expansions -format=text "$tree/fuzz/$t" \
    -instr-profile="$out/$t.profdata" |
    python3 -c '
import json, sys
for f in json.load(sys.stdin)["data"][0]["functions"]:
    print(f["name"], f["count"], sep="\t")' |
    c++filt >>"$out/functions.raw"
  echo "$t: $("$cov" report "$tree/fuzz/$t" -instr-profile="$out/$t.profdata" | tail -1 | awk '{print "regions", $4, "functions", $7, "lines", $10}')"
done

# A function reached by any target counts once, its calls summed over the targets.
python3 - "$out/functions.raw" "$out/functions.txt" <<'PY'
import re, sys
counts = {}
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    name, _, count = line.rstrip("\n").rpartition("\t")
    name = re.sub(r"^\S*\.(cpp|cc|hpp|h):", "", name).replace("(anonymous namespace)::", "")
    while True:  # template arguments out, innermost first
        shorter = re.sub(r"<[^<>]*>", "", name)
        if shorter == name:
            break
        name = shorter
    name = re.sub(r"\(.*$", "", name.replace("[abi:cxx11]", "")).split(" ")[-1]
    parts = name.split("::")
    # Known by its own name, and by its class or namespace and name ("LoopbackClient::send").
    for key in {parts[-1], "::".join(parts[-2:])}:
        counts[key] = counts.get(key, 0) + int(count)
with open(sys.argv[2], "w") as f:
    for name in sorted(counts):
        print(name, counts[name], sep="\t", file=f)
PY

if [ $# -ge 1 ]; then
  : >"$out/reached.txt"
  : >"$out/missing.txt"
  while IFS= read -r fn; do
    case $fn in "" | "#"*) continue ;; esac
    n=$(awk -F'\t' -v f="$fn" '$1 == f {print $2}' "$out/functions.txt")
    if [ -n "$n" ] && [ "$n" -gt 0 ]; then echo "$fn	$n" >>"$out/reached.txt"; else echo "$fn	${n:-absent}" >>"$out/missing.txt"; fi
  done <"$1"
  echo "reached $(wc -l <"$out/reached.txt"), not reached $(wc -l <"$out/missing.txt") (see $out/missing.txt)"
fi
