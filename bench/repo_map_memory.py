#!/usr/bin/env python3
"""Resident memory of the service around repo.map: idle, peak while answering, and after.

Starts BINARY on a free loopback port, reads the answer to one repo.map of TREE, then to
four at once on four connections, and prints (as JSON) the answer size, the peak resident
memory above idle (VmHWM, reset between the two rounds through /proc/PID/clear_refs) and the
resident memory once the answers are read, while the connections stay open.

  bench/repo_map_memory.py BINARY TREE
"""

import json
import os
import socket
import subprocess
import sys
import threading
import time


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing")


def reset_peak(pid):
    # "5" resets the peak resident size to the current one (Linux 4.0 and later).
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def ask(port, tree, answers, i):
    s = socket.create_connection(("127.0.0.1", port))
    request = {"version": "v0", "request_id": f"m{i}", "trace_id": "t", "source": "bench",
               "target": "kivo", "action": "repo.map", "payload": {"path": tree}}
    s.sendall((json.dumps(request) + "\n").encode())
    chunks, size = [], 0
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            raise RuntimeError("service closed the connection")
        chunks.append(chunk)
        size += len(chunk)
        if chunk.endswith(b"\n"):
            break
    answers[i] = (s, size)  # kept open: what stays resident is what the service holds


def settle(pid):
    time.sleep(0.3)
    return status_kib(pid, "VmRSS")


def round_of(pid, port, tree, n):
    reset_peak(pid)
    before = settle(pid)
    answers = [None] * n
    threads = [threading.Thread(target=ask, args=(port, tree, answers, i)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = status_kib(pid, "VmHWM")
    after = settle(pid)
    for s, _ in answers:
        s.close()
    return {"answer_bytes": answers[0][1], "before_kib": before, "peak_kib": peak,
            "after_kib": after}


def main():
    binary, tree = sys.argv[1], sys.argv[2]
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    env = dict(os.environ, KIVO_ADAPTER_ADDR=f"127.0.0.1:{port}")
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        proc.stdout.readline()  # the banner: listening
        # One warm-up answer so that code, arenas and thread stacks count as idle.
        round_of(proc.pid, port, tree, 1)
        one = round_of(proc.pid, port, tree, 1)
        four = round_of(proc.pid, port, tree, 4)
        print(json.dumps({"one": one, "four": four}))
    finally:
        proc.terminate()
        proc.wait(timeout=10)


if __name__ == "__main__":
    main()
