#!/bin/sh
# Warm-up of a generated tree against `find ROOT -name '*.java' -printf '%T@\n'`.
# Usage: bench/warmup_vs_find.sh BUILD_DIR [FILES]   (FILES defaults to 100000)
set -eu
build=${1:?usage: warmup_vs_find.sh BUILD_DIR [FILES]}
files=${2:-100000}
here=$(cd "$(dirname "$0")" && pwd)
tree=${TMPDIR:-/tmp}/kivo-bench-java-$files
[ -d "$tree" ] || python3 "$here/gen_tree.py" --java "$files" --depth 4 --lines 8 "$tree"
out=$(mktemp)
KIVO_BENCH_TREE="$tree/java" "$build/bench/warmup_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
find = runs["BM_FindPrintfMtime"]
for name in ("BM_WarmupFirstScan", "BM_WarmupRescan"):
    print(f"{name}: {runs[name]:.1f} ms, find {find:.1f} ms, ratio {runs[name] / find:.2f}x")
PY
rm -f "$out"
