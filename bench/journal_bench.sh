#!/usr/bin/env bash
# read_journal on a long journal, then on journals whose end is damaged. Each case in a bridge of
# its own: the time of each call (the median and the slowest of QV_BENCH_RUNS) and the bridge's
# peak memory above its size before the first call. Goals: <= 0.1 s and <= 16 MiB above idle,
# whatever the journal holds. Every answer is checked: the journal's last 50 readable lines,
# oldest first.
#   - a journal of QV_BENCH_JOURNAL_MIB MiB (1024 by default), made of ordinary scan, plan and
#     quarantine lines;
#   - 60 lines, then QV_BENCH_JOURNAL_ZEROS_MIB MiB (1024) of zeros written without a line feed,
#     what a power cut can leave (read warm, as the file was just written);
#   - 60 lines, then a hole up to QV_BENCH_JOURNAL_HOLE_GIB GiB (64), the end of the file pushed
#     out with nothing written.
#
#   bench/journal_bench.sh
# Sizes (environment): QV_BENCH_JOURNAL_MIB=1024 QV_BENCH_JOURNAL_ZEROS_MIB=1024
#   QV_BENCH_JOURNAL_HOLE_GIB=64 QV_BENCH_RUNS=7; BRIDGE=path/to/quorvane-bridge to use another build.
set -euo pipefail

bench_name=journal
source "$(dirname "${BASH_SOURCE[0]}")/tree_setup.sh"
journal_mib="${QV_BENCH_JOURNAL_MIB:-1024}"
zeros_mib="${QV_BENCH_JOURNAL_ZEROS_MIB:-1024}"
hole_gib="${QV_BENCH_JOURNAL_HOLE_GIB:-64}"
runs="${QV_BENCH_RUNS:-7}"
mkdir -p "$LOCALAPPDATA/Quorvane"

PYTHONPATH="$here/bench" python3 - "$bridge" "$LOCALAPPDATA/Quorvane/journal.jsonl" "$journal_mib" "$runs" \
  "$zeros_mib" "$hole_gib" <<'PY'
import json, os, sys, time
from bridge_lib import Bridge

bridge, journal = sys.argv[1], sys.argv[2]
journal_mib, runs, zeros_mib, hole_gib = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])

def line(n, kind="plan", errors=()):
    return json.dumps({"schema_version": 1, "kind": kind, "operation_id": f"op-66a1b2c3-{n:x}-0",
                       "rule_id": "chrome-cache", "started_unix": 1700000000 + n, "duration_ms": 12,
                       "files": n, "bytes": 4096 * n, "status": "success", "code": 0,
                       "errors": list(errors)}, separators=(",", ":"), ensure_ascii=False) + "\n"

def measure(label, expected):
    """Times read_journal in a fresh bridge; its answer must be the lines counting `expected`."""
    b = Bridge(bridge)
    b.call("list_rules")
    idle = b.kib("VmRSS")
    times = []
    for _ in range(runs):
        start = time.monotonic()
        answer = b.request("read_journal")
        times.append(time.monotonic() - start)
        files = [entry["files"] for entry in answer.get("ok", [])]
        if files != expected:
            sys.exit(f"{label}: read_journal answered {len(files)} lines, not the journal's last 50: {str(answer)[:200]}")
    peak = b.kib("VmHWM")
    b.close()
    times.sort()
    print(f"read_journal, {label}: median {times[len(times) // 2] * 1000:.1f} ms, slowest {times[-1] * 1000:.1f} ms "
          f"over {runs} calls (goal <= 100 ms)")
    print(f"peak memory{'' if label == '50 lines' else ' (' + label + ')'}: {peak / 1024:.1f} MiB, "
          f"{(peak - idle) / 1024:.1f} MiB above the idle bridge ({idle / 1024:.1f} MiB) (goal <= 16)", flush=True)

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
measure("50 lines", [1_000_000 + i for i in range(50)])

good = "".join(line(i) for i in range(1, 61)).encode()
print(f"writing 60 lines and {zeros_mib} MiB of zeros ...", flush=True)
with open(journal, "wb") as out:
    out.write(good)
    zeros = bytes(1 << 20)
    for _ in range(zeros_mib):
        out.write(zeros)
measure(f"{zeros_mib} MiB of zeros at the end", list(range(11, 61)))

with open(journal, "wb") as out:
    out.write(good)
    out.truncate(hole_gib << 30)
print(f"60 lines, then a hole: {os.stat(journal).st_size >> 30} GiB, "
      f"{os.stat(journal).st_blocks * 512 >> 10} KiB on disk", flush=True)
measure(f"a hole to {hole_gib} GiB at the end", list(range(11, 61)))
os.remove(journal)
PY
