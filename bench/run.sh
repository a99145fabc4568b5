#!/usr/bin/env bash
# Runs every benchmark and prints one table of ratios: our time over the anchor's time on the
# same input, measured in the same run (ctags, find, a bare language-server exchange, a
# loopback echo server). Generated trees are kept in TMPDIR and reused by later runs.
#   bench/run.sh BUILD_DIR            (make bench does this for build/release)
# BENCH_REPETITIONS (default 3) sets how often each measurement is repeated; medians are shown.
set -euo pipefail
build="${1:?usage: bench/run.sh BUILD_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"
reps="${BENCH_REPETITIONS:-3}"
tmp="${TMPDIR:-/tmp}"
export PATH="$here/../.tools/lsp/node_modules/.bin:$PATH"

die() {
  echo "bench: $*" >&2
  exit 1
}

# Everything must be there before anything runs, so that a missing piece fails in a second.
for b in network_bench warmup_bench java_bench call_graph_bench; do
  [ -x "$build/bench/$b" ] ||
    die "$build/bench/$b is missing: build $build with Google Benchmark (libbenchmark-dev) installed"
done
command -v python3 >/dev/null || die "python3 is missing"
command -v find >/dev/null || die "find is missing"
ctags --version 2>/dev/null | grep -q 'Universal Ctags' || die "universal-ctags is missing"
command -v typescript-language-server >/dev/null ||
  die "typescript-language-server is missing: run scripts/setup.sh"

# Trees are generated once; a half-written tree from an interrupted run is never reused.
tree() {
  local dir="$1"
  shift
  if [ ! -d "$dir" ]; then
    echo "bench: generating $dir" >&2
    rm -rf "$dir.partial"
    python3 "$here/gen_tree.py" "$@" "$dir.partial" >/dev/null
    mv "$dir.partial" "$dir"
  fi
}
java_big="$tmp/kivo-bench-java-100000"
java_mid="$tmp/kivo-bench-java-20000"
ts_big="$tmp/kivo-bench-ts-10000"
ts_small="$tmp/kivo-bench-ts-small"
tree "$java_big" --java 100000 --depth 4 --lines 8
tree "$java_mid" --java 20000 --depth 4
tree "$ts_big" --ts 10000 --java 2000 --depth 4 --lines 12
tree "$ts_small" --ts 20 --depth 1 --lines 12
# A project file, as real trees have, so the server loads the whole project.
[ -f "$ts_big/tsconfig.json" ] || echo '{"include":["ts/**/*.ts"]}' >"$ts_big/tsconfig.json"

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
run() {
  local name="$1"
  shift
  echo "bench: running $name" >&2
  "$@" --benchmark_format=json --benchmark_out_format=json --benchmark_out="$out/$name.json" \
    >/dev/null || die "$name failed"
}
common=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true)
KIVO_BENCH_TREE="$java_big/java" run warmup "$build/bench/warmup_bench" "${common[@]}"
KIVO_BENCH_TREE="$java_mid/java" run java "$build/bench/java_bench" "${common[@]}"
KIVO_BENCH_TREE="$ts_big" KIVO_BENCH_SMALL="$ts_small/ts" \
  run call_graph "$build/bench/call_graph_bench" "${common[@]}"
# The round trips repeat themselves and keep a fixed number of answers per measurement.
run network "$build/bench/network_bench" --benchmark_filter=RoundTrip

python3 - "$out" "$(nproc)" <<'PY'
import json, os, sys

out, cores = sys.argv[1], sys.argv[2]

def key(run_name):
    # The name without the settings Google Benchmark appends ("iterations:5/real_time").
    drop = ("real_time", "manual_time", "iterations:", "repeats:")
    return "/".join(p for p in run_name.split("/") if not p.startswith(drop))

medians, failed = {}, []
for file in sorted(os.listdir(out)):
    for b in json.load(open(os.path.join(out, file)))["benchmarks"]:
        if b.get("error_occurred"):
            failed.append(f"{b['name']}: {b.get('error_message', '')}")
        if b.get("aggregate_name") == "median":
            medians[key(b["run_name"])] = b
if failed:
    sys.exit("bench: failed: " + "; ".join(failed))

def ms(name, key="real_time"):
    if name not in medians:
        sys.exit(f"bench: {name} did not run (a benchmark was renamed or removed?)")
    b = medians[name]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b[key] * scale

def rt(conns, depth):
    return f"conns:{conns}/depth:{depth}"

rows = [
    ("warm-up, first scan", "100 000 Java files", "BM_WarmupFirstScan",
     "find -name '*.java' -printf '%T@'", "BM_FindPrintfMtime"),
    ("warm-up, rescan", "100 000 Java files", "BM_WarmupRescan",
     "find -name '*.java' -printf '%T@'", "BM_FindPrintfMtime"),
    ("repo.map action", "20 000 Java files", "BM_RepoMapAction",
     "ctags -R --languages=Java", "BM_CtagsJava"),
    ("repo map, library only", "20 000 Java files", "BM_BuildJavaRepoMap",
     "ctags -R --languages=Java", "BM_CtagsJava"),
    ("symbol.lookup.fuzzy action", "20 000 Java files", "BM_FuzzyLookupAction",
     "ctags -R --languages=Java", "BM_CtagsJava"),
    ("graph.calls cache hit", "10 000 TS + 2 000 Java files", "BM_CacheHit",
     "find -name '*.ts' -printf '%T@ %s'", "BM_FindPrintfTimeSize"),
    ("graph.calls cold call", "20 TS files, real server", "BM_ColdCall",
     "bare exchange, same server", "BM_BareExchange"),
]
for conns, depth in ((1, 1), (1, 16), (64, 1), (64, 16)):
    rows.append((f"requests, {conns} conn{'s' if conns > 1 else ''} x {depth} deep",
                 "fixed answer count", f"BM_RoundTripService/{rt(conns, depth)}",
                 "loopback echo server", f"BM_RoundTripEcho/{rt(conns, depth)}"))

table = [("measurement", "input", "ours ms", "anchor", "anchor ms", "ours/anchor")]
for what, data, ours, anchor, base in rows:
    a, b = ms(ours), ms(base)
    table.append((what, data, f"{a:.1f}", anchor, f"{b:.1f}", f"{a / b:.2f}"))
widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
print(f"\nmachine: {cores} cores; medians of repeated runs; below 1.00 means faster than the anchor\n")
print(line(table[0]))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in table[1:]:
    print(line(r))

rate = lambda n: medians[n].get("answers_per_s", 0)
print("\nalso measured:")
print(f"  cold call CPU in this process: {ms('BM_ColdCall', 'cpu_time'):.2f} ms, "
      f"bare exchange {ms('BM_BareExchange', 'cpu_time'):.2f} ms")
for conns, depth in ((1, 1), (64, 16)):
    print(f"  answers/s, {conns} x {depth}: service {rate(f'BM_RoundTripService/{rt(conns, depth)}'):.0f}, "
          f"echo {rate(f'BM_RoundTripEcho/{rt(conns, depth)}'):.0f}")
for name in ("BM_IndexOrdinarySource", "BM_IndexHostileWords", "BM_IndexHostileHead"):
    if name in medians:
        print(f"  {name}: {ms(name):.2f} ms per MB")
PY
