#!/bin/sh
# A cold call graph on a generated project of 1,500 scripts with a tsconfig.json next to a bare
# client doing the former steps (the first 500 scripts opened before asking), the two run one
# after the other three times, then the same pinned to two cores with taskset.
# Usage: bench/call_graph_open_steps.sh BUILD_DIR [RUNS]   (RUNS defaults to 3)
set -eu
build=${1:?usage: call_graph_open_steps.sh BUILD_DIR [RUNS]}
runs=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
PATH="$here/../.tools/lsp/node_modules/.bin:$PATH"
export PATH
command -v taskset >/dev/null || { echo "bench: taskset is missing (util-linux)" >&2; exit 1; }
tree=${TMPDIR:-/tmp}/kivo-bench-ts-project-1500
if [ ! -d "$tree" ]; then
  rm -rf "$tree.partial"
  # 1,499 modules and the shared file that declares target.
  python3 "$here/gen_tree.py" --ts 1499 --depth 2 --lines 12 "$tree.partial" 2>/dev/null
  echo '{"compilerOptions":{"strict":true},"include":["ts/**/*.ts"]}' >"$tree.partial/tsconfig.json"
  mv "$tree.partial" "$tree"
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
one() {  # label, benchmark, prefix command...
  label=$1 name=$2
  shift 2
  KIVO_BENCH_PROJECT="$tree" "$@" "$build/bench/call_graph_open_bench" --benchmark_filter="^$name/" \
    --benchmark_format=json >"$out/$label.json"
}
for cores in all 2; do
  i=1
  while [ "$i" -le "$runs" ]; do
    if [ "$cores" = all ]; then pin=env; else pin="taskset -c 0,1"; fi
    one "$cores-new-$i" BM_ColdCallProject $pin
    one "$cores-old-$i" BM_OldOpenSteps $pin
    i=$((i + 1))
  done
done
python3 - "$out" "$runs" "$(nproc)" <<'PY'
import json, os, statistics, sys
out, runs, cores = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def get(label):
    b = json.load(open(os.path.join(out, label + ".json")))["benchmarks"][0]
    if b.get("error_occurred"):
        sys.exit(f"bench: {label}: {b.get('error_message')}")
    return b
for pin, what in (("all", f"{cores} cores"), ("2", "2 cores (taskset -c 0,1)")):
    ratios = []
    for i in range(1, runs + 1):
        new, old = get(f"{pin}-new-{i}"), get(f"{pin}-old-{i}")
        ratios.append(new["real_time"] / old["real_time"])
        print(f"{what}, run {i}: ours {new['real_time']:.0f} ms ({new['calls']:.0f} callers), "
              f"old steps {old['real_time']:.0f} ms ({old['references']:.0f} references), "
              f"ratio {ratios[-1]:.2f}")
    print(f"{what}: median ratio {statistics.median(ratios):.2f}")
PY
