#!/usr/bin/env bash
# What answers cost: system.health and an error answer against redis GET of the same size,
# repo.map of a tree shaped like spring-framework (9 247 Java files, about a 9 MB answer)
# against ctags, and the service's resident memory around one and four such repo.map calls.
#   bench/answers.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: bench/answers.sh BUILD_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"
tree="${TMPDIR:-/tmp}/kivo-bench-java-spring"
if [ ! -d "$tree" ]; then
  rm -rf "$tree.partial"
  python3 "$here/gen_tree.py" --java 9247 --depth 4 --lines 52 "$tree.partial" >/dev/null
  mv "$tree.partial" "$tree"
fi

echo "== repo.map of $tree/java against ctags -R --languages=Java (medians of 5)"
KIVO_BENCH_TREE="$tree/java" "$build/bench/java_bench" \
  --benchmark_filter='BM_RepoMapAction|BM_CtagsJava' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
  python3 -c '
import json, sys
runs = {b["run_name"].split("/")[0]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"]
        if b.get("aggregate_name") == "median"}
ours, ctags = runs["BM_RepoMapAction"], runs["BM_CtagsJava"]
print(f"repo.map {ours:.1f} ms, ctags {ctags:.1f} ms: {ctags / ours:.2f}x faster than ctags")'

echo "== resident memory around repo.map (the binary, answers read by clients on loopback)"
python3 "$here/repo_map_memory.py" "$build/adapter/kivo_adapter" "$tree/java" | python3 -c '
import json, sys
r = json.load(sys.stdin)
one, four = r["one"], r["four"]
answer = one["answer_bytes"] / 1024
p1 = one["peak_kib"] - one["before_kib"]
p4 = four["peak_kib"] - four["before_kib"]
a1 = (one["after_kib"] - one["before_kib"]) / 1024
a4 = (four["after_kib"] - four["before_kib"]) / 1024
print(f"answer {answer / 1024:.1f} MiB; one call: peak above idle {p1 / 1024:.1f} MiB "
      f"({p1 / answer:.2f}x the answer), after it {a1:+.1f} MiB")
print(f"four at once: peak above idle {p4 / 1024:.1f} MiB ({p4 / p1:.2f}x one call), "
      f"after them {a4:+.1f} MiB")'

echo "== system.health and an error answer against redis GET"
"$here/health_vs_redis.sh" "$build"
