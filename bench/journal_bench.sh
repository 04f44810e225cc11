#!/usr/bin/env bash
# read_journal on a long journal: one bridge answers the journal view's 50 lines from a journal of
# QV_BENCH_JOURNAL_MIB MiB (1024 by default), made of ordinary scan, plan and quarantine lines. The
# time of each call (the median and the slowest of QV_BENCH_RUNS) and the bridge's peak memory
# above its size before the first call. Goals: <= 0.1 s and <= 16 MiB above idle, whatever the
# journal's length. The answer is checked: the journal's last 50 lines, oldest first.
#
#   bench/journal_bench.sh
# Sizes (environment): QV_BENCH_JOURNAL_MIB=1024 QV_BENCH_RUNS=7;
#   BRIDGE=path/to/quorvane-bridge to use another build.
set -euo pipefail

bench_name=journal
source "$(dirname "${BASH_SOURCE[0]}")/tree_setup.sh"
journal_mib="${QV_BENCH_JOURNAL_MIB:-1024}"
runs="${QV_BENCH_RUNS:-7}"
mkdir -p "$LOCALAPPDATA/Quorvane"

PYTHONPATH="$here/bench" python3 - "$bridge" "$LOCALAPPDATA/Quorvane/journal.jsonl" "$journal_mib" "$runs" <<'PY'
import json, sys, time
from bridge_lib import Bridge

bridge, journal = sys.argv[1], sys.argv[2]
journal_mib, runs = int(sys.argv[3]), int(sys.argv[4])

def line(n, kind="plan", errors=()):
    return json.dumps({"schema_version": 1, "kind": kind, "operation_id": f"op-66a1b2c3-{n:x}-0",
                       "rule_id": "chrome-cache", "started_unix": 1700000000 + n, "duration_ms": 12,
                       "files": n, "bytes": 4096 * n, "status": "success", "code": 0,
                       "errors": list(errors)}, separators=(",", ":"), ensure_ascii=False) + "\n"

print(f"writing a journal of {journal_mib} MiB ...", flush=True)
block = "".join(line(i, ("scan", "plan", "quarantine")[i % 3],
                     ["écriture KO : …\\fichier.tmp (Accès refusé)"] if i % 7 == 0 else [])
                for i in range(5000)).encode()
with open(journal, "wb") as out:
    written = 0
    while written < journal_mib << 20:
        out.write(block)
        written += len(block)
    tail = [line(1_000_000 + i) for i in range(50)]
    out.write("".join(tail).encode())
    written += sum(len(t.encode()) for t in tail)
print(f"journal: {written / 1048576:.0f} MiB, about {written // len(line(0)):,} lines", flush=True)

b = Bridge(bridge)
b.call("list_rules")
idle = b.kib("VmRSS")
times = []
for _ in range(runs):
    start = time.monotonic()
    answer = b.request("read_journal")
    times.append(time.monotonic() - start)
    files = [entry["files"] for entry in answer.get("ok", [])]
    if files != [1_000_000 + i for i in range(50)]:
        sys.exit(f"read_journal answered {len(files)} lines, not the journal's last 50: {str(answer)[:200]}")
peak = b.kib("VmHWM")
b.close()
times.sort()
print(f"read_journal, 50 lines: median {times[len(times) // 2] * 1000:.1f} ms, slowest {times[-1] * 1000:.1f} ms "
      f"over {runs} calls (goal <= 100 ms)")
print(f"peak memory: {peak / 1024:.1f} MiB, {(peak - idle) / 1024:.1f} MiB above the idle bridge "
      f"({idle / 1024:.1f} MiB) (goal <= 16)")
PY
