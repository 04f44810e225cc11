#!/usr/bin/env bash
# Memory per file of a quarantine and of a restore of many small files, through the command
# bridge. For each size N (50,000 then 200,000 files of 1 to 4 KiB in 200 folders under %TEMP%):
#   quarantine: one bridge answers list_rules (its idle size), then plan_rule and quarantine_plan;
#   restore:    a fresh bridge answers list_rules (its idle size), then list_quarantine and
#               restore_op, as the page asks them.
# Each prints the bridge's peak resident size (VmHWM) and (peak - idle) / N in KiB per file.
# Goal: <= 1 KiB per file above idle, for both. The ratio printed is against that goal.
#
#   bench/memory_bench.sh
# Sizes (environment): QV_BENCH_MEMORY_FILES="50000 200000" (quick: "20000 50000");
#   BRIDGE=path/to/quorvane-bridge to use another build.
set -euo pipefail

bench_name=memory
source "$(dirname "${BASH_SOURCE[0]}")/tree_setup.sh"
files_rule tree
if [[ "${QV_BENCH_QUICK:-0}" == 1 ]]; then sizes="${QV_BENCH_MEMORY_FILES:-20000 50000}"; else sizes="${QV_BENCH_MEMORY_FILES:-50000 200000}"; fi

PYTHONPATH="$here/bench" python3 - "$bridge" "$work" $sizes <<'PY'
import os, shutil, sys, time

bridge, work = sys.argv[1], sys.argv[2]
counts = [int(n) for n in sys.argv[3:]]
tree = os.path.join(work, "temp", "tree")
GOAL_KIB = 1.0

from bridge_lib import Bridge
from tree_lib import generate

def per_file(peak, idle, n):
    return (peak - idle) / n

for n in counts:
    print(f"generating {n} files under {tree} ...", flush=True)
    generate(tree, [1024 + (i * 7919) % 3072 for i in range(n)])
    os.sync()

    b = Bridge(bridge)
    b.call("list_rules")
    idle = b.kib("VmRSS")
    start = time.monotonic()
    planned = b.call("plan_rule", {"ruleId": "bench-tree"})
    stored = b.call("quarantine_plan", {"operationId": planned["operation_id"]})
    q_time = time.monotonic() - start
    q_peak = b.kib("VmHWM")
    b.close()
    if stored["quarantined"] != n:
        sys.exit(f"only {stored['quarantined']} of {n} files quarantined")
    os.sync()

    b = Bridge(bridge)
    b.call("list_rules")
    r_idle = b.kib("VmRSS")
    b.call("list_quarantine")
    l_peak = b.kib("VmHWM")
    start = time.monotonic()
    answer = b.call("restore_op", {"operationId": stored["operation_id"]})
    r_time = time.monotonic() - start
    r_peak = b.kib("VmHWM")
    b.close()
    if answer["restored"] != n or answer["errors"] or answer["conflicts"]:
        sys.exit(f"restore incomplete: {answer['restored']} of {n}")

    q = per_file(q_peak, idle, n)
    r = per_file(r_peak, r_idle, n)
    print(f"memory {n} files, quarantine: {q:6.2f} KiB per file above idle (peak {q_peak / 1024:.1f} MiB, "
          f"idle {idle / 1024:.1f} MiB, {q_time * 1000:.0f} ms), ratio {q / GOAL_KIB:.2f} (goal <= 1.0)")
    print(f"memory {n} files, restore   : {r:6.2f} KiB per file above idle (peak {r_peak / 1024:.1f} MiB, "
          f"idle {r_idle / 1024:.1f} MiB, {r_time * 1000:.0f} ms), ratio {r / GOAL_KIB:.2f} (goal <= 1.0)")
    print(f"memory {n} files, the listing before it: {per_file(l_peak, r_idle, n):6.2f} KiB per file above idle", flush=True)
    shutil.rmtree(os.path.join(work, "local", "Quorvane", "quarantine"))
    shutil.rmtree(tree)
PY
