#!/bin/sh
# The call graph's costs: a cache hit on a generated tree next to
# `find ROOT -name '*.ts' -printf '%T@ %s\n'`, and a cold call next to a bare exchange of the
# same messages with the same server.
# Usage: bench/call_graph_vs_find.sh BUILD_DIR [FILES]   (FILES defaults to 10000)
set -eu
build=${1:?usage: call_graph_vs_find.sh BUILD_DIR [FILES]}
files=${2:-10000}
here=$(cd "$(dirname "$0")" && pwd)
PATH="$here/../.tools/lsp/node_modules/.bin:$PATH"
export PATH
tree=${TMPDIR:-/tmp}/kivo-bench-ts-$files
small=${TMPDIR:-/tmp}/kivo-bench-ts-small
[ -d "$tree" ] || python3 "$here/gen_tree.py" --ts "$files" --java 2000 --depth 4 --lines 12 "$tree"
[ -d "$small" ] || python3 "$here/gen_tree.py" --ts 20 --depth 1 --lines 12 "$small"
# A project file, as real trees have, so the server loads the whole project.
[ -f "$tree/tsconfig.json" ] || echo '{"include":["ts/**/*.ts"]}' >"$tree/tsconfig.json"
out=$(mktemp)
KIVO_BENCH_TREE="$tree" KIVO_BENCH_SMALL="$small/ts" "$build/bench/call_graph_bench" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
medians = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"]
runs = {b["run_name"].split("/")[0]: b["real_time"] for b in medians}
cpu = {b["run_name"].split("/")[0]: b["cpu_time"] for b in medians}
hit, find = runs["BM_CacheHit"], runs["BM_FindPrintfTimeSize"]
print(f"cache hit: {hit:.1f} ms, find {find:.1f} ms, ratio {hit / find:.2f}x")
cold, bare = runs["BM_ColdCall"], runs["BM_BareExchange"]
# The server's start-up dominates the wall time; our own work shows in this process's CPU time.
print(f"cold call: {cold:.1f} ms, bare exchange {bare:.1f} ms, ratio {cold / bare:.2f}x; "
      f"our CPU {cpu['BM_ColdCall']:.2f} ms against {cpu['BM_BareExchange']:.2f} ms")
PY
rm -f "$out"
