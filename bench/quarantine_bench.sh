#!/usr/bin/env bash
# Quarantine of a generated tree (20,000 files of 1 KiB to 1 MiB, about 2 GiB) through the command
# bridge (plan_rule + quarantine_plan), timed in the same run against `cp -a` of the same tree
# followed by `rm -rf` of the original; then the peak memory of the quarantine of one 2 GiB file.
# Goals: ratio <= 1.0; peak under 64 MiB above the bridge's size before the quarantine.
#
# The quarantine makes every payload durable before its original goes; the peer syncs nothing.
# Both start from a synced tree with a warm cache.
#
#   bench/quarantine_bench.sh
# Sizes (environment): QV_BENCH_FILES=20000 QV_BENCH_MIN_KIB=1 QV_BENCH_MAX_KIB=1024
#   QV_BENCH_TOTAL_MIB=2048 QV_BENCH_BIG_MIB=2048 (0 skips the large file);
#   BRIDGE=path/to/quorvane-bridge to use another build. Quick run:
#   QV_BENCH_FILES=2000 QV_BENCH_TOTAL_MIB=200 QV_BENCH_BIG_MIB=256 bench/quarantine_bench.sh
set -euo pipefail

bench_name=quarantine
source "$(dirname "${BASH_SOURCE[0]}")/tree_setup.sh"
tree_sizes 20000 2048 2048
files_rule tree
files_rule big

PYTHONPATH="$here/bench" python3 - "$bridge" "$work" "$files" "$min_kib" "$max_kib" "$total_mib" "$big_mib" <<'PY'
import os, shutil, subprocess, sys, time

bridge, work = sys.argv[1], sys.argv[2]
files, min_kib, max_kib, total_mib, big_mib = map(int, sys.argv[3:8])
temp = os.path.join(work, "temp")
tree = os.path.join(temp, "tree")

from bridge_lib import Bridge
from tree_lib import big_file, generate_spread

def quarantine(rule_id):
    """(seconds for plan + confirmation, answer, KiB before the confirmation, peak KiB)."""
    b = Bridge(bridge)
    start = time.monotonic()
    planned = b.call("plan_rule", {"ruleId": rule_id})
    before = b.kib("VmHWM")
    answer = b.call("quarantine_plan", {"operationId": planned["operation_id"]})
    elapsed = time.monotonic() - start
    peak = b.kib("VmHWM")
    b.close()
    return elapsed, answer, before, peak

generate_spread(tree, files, min_kib, max_kib, total_mib)

copy = os.path.join(work, "copy")
start = time.monotonic()
subprocess.run(["cp", "-a", tree, copy], check=True)
subprocess.run(["rm", "-rf", tree], check=True)
peer = time.monotonic() - start
os.sync()
os.rename(copy, tree)
os.sync()

ours, answer, _, _ = quarantine("bench-tree")
if answer["quarantined"] != files:
    sys.exit(f"only {answer['quarantined']} of {files} files quarantined")
print(f"cp -a + rm -rf : {peer * 1000:8.0f} ms")
print(f"quarantine     : {ours * 1000:8.0f} ms  ({answer['quarantined']} files)")
print(f"ratio          : {ours / peer:8.2f}  (goal <= 1.0)")

if big_mib > 0:
    shutil.rmtree(os.path.join(work, "local", "Quorvane", "quarantine"))
    big_file(os.path.join(temp, "big", "one.bin"), big_mib)
    os.sync()
    elapsed, answer, before, peak = quarantine("bench-big")
    print(f"one {big_mib} MiB file: {elapsed * 1000:.0f} ms, peak {peak / 1024:.1f} MiB, "
          f"{(peak - before) / 1024:.1f} MiB above the bridge before the confirmation (goal < 64)")
PY
