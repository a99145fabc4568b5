#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from its committed seed corpus, all at once.
# The corpora are copied to a scratch directory first, so the committed seeds never change.
# A crash, a sanitizer report, a broken invariant or a slow input fails the run.
#   fuzz/run.sh BUILD_DIR [SECONDS]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}"
seconds="${2:-60}"
work="$build/fuzz-run"
rm -rf "$work"
mkdir -p "$work"

# target:max_len. The line targets take long inputs so that a slow line shows as a time-out.
targets=(request_envelope:16384 json_document:16384 lsp_frame:16384 java_head:131072 ts_caller:131072)

pids=()
for entry in "${targets[@]}"; do
  name="${entry%%:*}"
  max_len="${entry##*:}"
  bin="$build/fuzz/${name}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing (build the fuzz_all target with -DKIVO_FUZZ=ON)" >&2
    exit 2
  fi
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  cp "$here/corpus/$name/"* "$work/$name/corpus/"
  TMPDIR="$work/$name" "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
    -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
    "$work/$name/corpus" >"$work/$name/log" 2>&1 &
  pids+=("$!")
done

failed=0
i=0
for entry in "${targets[@]}"; do
  name="${entry%%:*}"
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$')
    echo "fuzz: $name ok (${runs:-?} inputs in ${seconds}s)"
  else
    failed=1
    echo "fuzz: $name FAILED; input saved under $work/$name/artifacts/" >&2
    tail -n 40 "$work/$name/log" >&2
  fi
  i=$((i + 1))
done
exit $failed
