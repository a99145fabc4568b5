#!/usr/bin/env bash
# system.health and an error answer over loopback against redis GET of a value as big as the
# health answer, at 1 and 64 connections, 1 and 16 requests deep. Runs are interleaved (ours,
# then redis, per setting) so that a busy machine slows both alike; the ratio is
# our answers/s over redis's: above 1.00 means more answers per second than redis.
#   bench/health_vs_redis.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: bench/health_vs_redis.sh BUILD_DIR}"
bench="$build/bench/network_bench"
[ -x "$bench" ] || { echo "bench: $bench is missing" >&2; exit 1; }
command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null ||
  { echo "bench: redis-server/redis-benchmark missing: run scripts/setup.sh" >&2; exit 1; }

# The health answer's size, from the service itself.
port_file="$(mktemp)"
out="$(mktemp -d)"
redis_pid=""
cleanup() {
  [ -n "$redis_pid" ] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null || true
  rm -rf "$out" "$port_file"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
size="$(python3 - "$build/adapter/kivo_adapter" <<'PY'
import os, socket, subprocess, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
p = subprocess.Popen([sys.argv[1]], env=dict(os.environ, KIVO_ADAPTER_ADDR=f"127.0.0.1:{port}"),
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
try:
    p.stdout.readline()
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b'{"version":"v0","request_id":"bench-1","trace_id":"t","source":"bench",'
              b'"target":"kivo","action":"system.health","payload":{}}\n')
    data = b""
    while not data.endswith(b"\n"):
        data += c.recv(65536)
    print(len(data) - 1)
finally:
    p.terminate(); p.wait()
PY
)"

rport="$(free_port)"
redis-server --bind 127.0.0.1 --port "$rport" --save '' --appendonly no --daemonize no \
  --loglevel warning >/dev/null &
redis_pid=$!
for _ in $(seq 50); do redis-cli -p "$rport" ping >/dev/null 2>&1 && break; sleep 0.1; done
redis-cli -p "$rport" ping >/dev/null || { echo "bench: redis-server did not start" >&2; exit 1; }

echo "health answer: $size bytes; redis GET values of the same size; cores: $(nproc)" >&2
printf '%-22s %14s %14s %14s %12s %12s\n' setting "health/s" "error/s" "redis GET/s" health/redis error/redis
for setting in "1 1" "1 16" "64 1" "64 16"; do
  set -- $setting
  conns=$1 depth=$2
  n=$((conns == 1 && depth == 1 ? 30000 : 200000))
  "$bench" --benchmark_filter="BM_RoundTrip(Health|Service)/conns:$conns/depth:$depth/" \
    --benchmark_format=json >"$out/ours.json" 2>/dev/null
  redis-benchmark -h 127.0.0.1 -p "$rport" -t get -d "$size" -c "$conns" -P "$depth" -n "$n" \
    --threads "$(( conns > 1 ? 4 : 1 ))" --csv -q >"$out/redis.csv"
  python3 - "$out/ours.json" "$out/redis.csv" "$conns x $depth deep" <<'PY'
import csv, json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def rate(prefix):
    vals = [b["answers_per_s"] for b in runs
            if b["name"].startswith(prefix) and b.get("aggregate_name") == "median"]
    return vals[0]
health, error = rate("BM_RoundTripHealth"), rate("BM_RoundTripService")
rows = [r for r in csv.reader(open(sys.argv[2])) if r and r[0] == "GET"]
redis = float(rows[0][1])
print(f"{sys.argv[3]:<22} {health:14.0f} {error:14.0f} {redis:14.0f} {health / redis:12.2f} {error / redis:12.2f}")
PY
done
