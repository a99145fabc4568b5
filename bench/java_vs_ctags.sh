#!/bin/sh
# repo.map and symbol.lookup.fuzzy over a generated Java tree against
# `ctags -R --languages=Java -f /dev/null` on the same tree.
# Usage: bench/java_vs_ctags.sh BUILD_DIR [FILES] [TREE]
#   FILES defaults to 20000; TREE (any Java tree of your own) replaces the generated one, and
#   the fuzzy query is then KIVO_BENCH_QUERY (default "get").
set -eu
build=${1:?usage: java_vs_ctags.sh BUILD_DIR [FILES] [TREE]}
files=${2:-20000}
here=$(cd "$(dirname "$0")" && pwd)
if [ -n "${3:-}" ]; then
  tree=$3
  export KIVO_BENCH_QUERY=${KIVO_BENCH_QUERY:-get}
else
  gen=${TMPDIR:-/tmp}/kivo-bench-java-$files
  [ -d "$gen" ] || python3 "$here/gen_tree.py" --java "$files" --depth 4 "$gen"
  tree=$gen/java
fi
out=$(mktemp)
KIVO_BENCH_TREE="$tree" "$build/bench/java_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"
python3 - "$out" "$tree" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))["benchmarks"]
runs = {b["run_name"].split("/")[0]: b for b in data if b.get("aggregate_name") == "median"}
ctags = runs["BM_CtagsJava"]["real_time"]
print(f"tree: {sys.argv[2]}")
for name in ("BM_RepoMapAction", "BM_FuzzyLookupAction", "BM_BuildJavaRepoMap"):
    t = runs[name]["real_time"]
    print(f"{name}: {t:.1f} ms, ctags {ctags:.1f} ms, {ctags / t:.1f}x faster than ctags")
for name in ("BM_IndexOrdinarySource", "BM_IndexHostileWords", "BM_IndexHostileHead"):
    b = runs[name]
    print(f"{name}: {b['real_time']:.2f} ms per MB")
PY
rm -f "$out"
