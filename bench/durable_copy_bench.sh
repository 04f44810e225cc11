#!/usr/bin/env bash
# Quarantine and restore against a durable copy: a tree of many small files of Pareto sizes
# (5,000 files, about 33 MB) through the command bridge, timed in the same run against what a
# careful user would do by hand:
#   quarantine  vs  cp -a tree copy && sync -f copy && rm -rf tree
#   restore     vs  cp -a copy tree && sync -f tree && rm -rf copy
# Both sides make their copies durable before the originals go, so what counts is how many
# flushes and removals each waits for one after the other.
# Goals: quarantine <= 1.0 x its peer, restore <= 0.5 x its peer. The median of QV_BENCH_RUNS.
#
#   bench/durable_copy_bench.sh
# Sizes (environment): QV_BENCH_FILES=5000 QV_BENCH_TOTAL_MIB=33 QV_BENCH_RUNS=5;
#   BRIDGE=path/to/quorvane-bridge to use another build.
set -euo pipefail

bench_name=durable
runs="${QV_BENCH_RUNS:-5}"
source "$(dirname "${BASH_SOURCE[0]}")/tree_setup.sh"
tree_sizes 5000 33 0
files_rule tree

PYTHONPATH="$here/bench" python3 - "$bridge" "$work" "$files" "$total_mib" "$runs" <<'PY'
import os, shutil, statistics, subprocess, sys, time

bridge, work = sys.argv[1], sys.argv[2]
files, total_mib, runs = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
temp = os.path.join(work, "temp")
tree = os.path.join(temp, "tree")
copy = os.path.join(work, "copy")
quarantine_folder = os.path.join(work, "local", "Quorvane", "quarantine")

from bridge_lib import Bridge
from tree_lib import generate, pareto_sizes

def timed(commands):
    start = time.monotonic()
    for command in commands:
        subprocess.run(command, check=True)
    return time.monotonic() - start

list_sizes = pareto_sizes(files, total_mib * 1048576)
print(f"{files} files, {sum(list_sizes) / 1048576:.1f} MiB of Pareto sizes, under {tree}", flush=True)
generate(tree, list_sizes)
os.sync()

rows = {"quarantine": [], "restore": [], "peer_quarantine": [], "peer_restore": []}
for run in range(runs):
    # The peers: a durable copy aside, the original removed; then back again.
    rows["peer_quarantine"].append(timed([["cp", "-a", tree, copy], ["sync", "-f", copy], ["rm", "-rf", tree]]))
    os.sync()
    rows["peer_restore"].append(timed([["cp", "-a", copy, tree], ["sync", "-f", tree], ["rm", "-rf", copy]]))
    os.sync()

    bridge_process = Bridge(bridge)
    start = time.monotonic()
    planned = bridge_process.call("plan_rule", {"ruleId": "bench-tree"})
    answer = bridge_process.call("quarantine_plan", {"operationId": planned["operation_id"]})
    rows["quarantine"].append(time.monotonic() - start)
    if answer["quarantined"] != files:
        sys.exit(f"only {answer['quarantined']} of {files} files quarantined")
    os.sync()
    start = time.monotonic()
    restored = bridge_process.call("restore_op", {"operationId": planned["operation_id"]})
    rows["restore"].append(time.monotonic() - start)
    bridge_process.close()
    if restored["restored"] != files:
        sys.exit(f"only {restored['restored']} of {files} files restored: {restored}")
    shutil.rmtree(quarantine_folder)
    os.sync()

median = {name: statistics.median(values) for name, values in rows.items()}
print(f"cp -a + sync -f + rm -rf        : {median['peer_quarantine'] * 1000:8.0f} ms")
print(f"plan_rule + quarantine_plan     : {median['quarantine'] * 1000:8.0f} ms")
print(f"quarantine ratio                : {median['quarantine'] / median['peer_quarantine']:8.2f}  (goal <= 1.0)")
print(f"cp -a + sync -f + rm -rf (back) : {median['peer_restore'] * 1000:8.0f} ms")
print(f"restore_op                      : {median['restore'] * 1000:8.0f} ms")
print(f"restore ratio                   : {median['restore'] / median['peer_restore']:8.2f}  (goal <= 0.5)")
PY
