#!/usr/bin/env bash
# Restore of a quarantined tree (20,000 files of 1 KiB to 1 MiB, about 2 GiB) through the command
# bridge (restore_op), timed in the same run against `cp -a` of the same tree; then the peak
# memory of restoring one 2 GiB file. The quarantine itself is made through the bridge too
# (plan_rule + quarantine_plan) and is not timed.
# Goals: ratio <= 1.0; peak under 64 MiB above the bridge's size before the restore.
#
# The restore opens each payload, writes it beside its place, reads it back for its digest, moves
# it in and deletes the payload; the peer only copies. Both read a source that was just written
# (warm cache). The time of `rm -rf` of the peer's copy is printed beside the ratio for scale.
#
#   bench/restore_bench.sh
# Sizes (environment): QV_BENCH_FILES=20000 QV_BENCH_MIN_KIB=1 QV_BENCH_MAX_KIB=1024
#   QV_BENCH_TOTAL_MIB=2048 QV_BENCH_BIG_MIB=2048 (0 skips the large file);
#   BRIDGE=path/to/quorvane-bridge to use another build. Quick run:
#   QV_BENCH_FILES=2000 QV_BENCH_TOTAL_MIB=200 QV_BENCH_BIG_MIB=256 bench/restore_bench.sh
set -euo pipefail

bench_name=restore
source "$(dirname "${BASH_SOURCE[0]}")/tree_setup.sh"

PYTHONPATH="$here/bench" python3 - "$bridge" "$work" "$files" "$min_kib" "$max_kib" "$total_mib" "$big_mib" <<'PY'
import json, os, random, shutil, subprocess, sys, time

bridge, work = sys.argv[1], sys.argv[2]
files, min_kib, max_kib, total_mib, big_mib = map(int, sys.argv[3:8])
temp = os.path.join(work, "temp")
tree = os.path.join(temp, "tree")

from tree_lib import generate, sizes, status_kib

class Bridge:
    def __init__(self):
        self.p = subprocess.Popen([bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    def call(self, cmd, args=None):
        self.p.stdin.write(json.dumps({"cmd": cmd, "args": args or {}}) + "\n")
        self.p.stdin.flush()
        answer = json.loads(self.p.stdout.readline())
        if "ok" not in answer:
            sys.exit(f"{cmd} failed: {answer}")
        return answer["ok"]
    def peak_kib(self):
        return status_kib(self.p.pid, "VmHWM")
    def close(self):
        self.p.stdin.close()
        self.p.wait()

def quarantine(rule_id):
    b = Bridge()
    planned = b.call("plan_rule", {"ruleId": rule_id})
    answer = b.call("quarantine_plan", {"operationId": planned["operation_id"]})
    b.close()
    return answer

def restore(operation_id):
    """(seconds, answer, KiB before the restore, peak KiB) in a fresh bridge."""
    b = Bridge()
    b.call("list_quarantine")
    before = b.peak_kib()
    start = time.monotonic()
    answer = b.call("restore_op", {"operationId": operation_id})
    elapsed = time.monotonic() - start
    peak = b.peak_kib()
    b.close()
    return elapsed, answer, before, peak

def check(answer, expected):
    if answer["restored"] != expected or answer["errors"] or answer["conflicts"]:
        sys.exit(f"restore incomplete: {answer['restored']} of {expected}, "
                 f"{len(answer['errors'])} errors, {len(answer['conflicts'])} conflicts")

list_sizes = sizes(files, min_kib * 1024, max_kib * 1024, total_mib * 1048576 / files)
print(f"generating {files} files, {sum(list_sizes) / 1048576:.0f} MiB, under {tree} ...", flush=True)
generate(tree, list_sizes)
os.sync()

copy = os.path.join(work, "copy")
start = time.monotonic()
subprocess.run(["cp", "-a", tree, copy], check=True)
peer = time.monotonic() - start
os.sync()
# Not part of the ratio: a restore also deletes one payload per file, and on a file system mounted
# with `discard` each deletion waits for the device; this shows what that much deleting costs.
start = time.monotonic()
subprocess.run(["rm", "-rf", copy], check=True)
deleting = time.monotonic() - start
os.sync()

stored = quarantine("bench-tree")
if stored["quarantined"] != files:
    sys.exit(f"only {stored['quarantined']} of {files} files quarantined")
os.sync()
ours, answer, _, _ = restore(stored["operation_id"])
check(answer, files)
print(f"cp -a   : {peer * 1000:8.0f} ms")
print(f"restore : {ours * 1000:8.0f} ms  ({answer['restored']} files)")
print(f"ratio   : {ours / peer:8.2f}  (goal <= 1.0)")
print(f"rm -rf of the copy, for scale: {deleting * 1000:.0f} ms")

if big_mib > 0:
    shutil.rmtree(os.path.join(work, "local", "Quorvane", "quarantine"))
    shutil.rmtree(tree)
    big = os.path.join(temp, "big")
    os.makedirs(big)
    block = os.urandom(1 << 20)
    with open(os.path.join(big, "one.bin"), "wb") as out:
        for _ in range(big_mib):
            out.write(block)
    os.sync()
    stored = quarantine("bench-big")
    os.sync()
    elapsed, answer, before, peak = restore(stored["operation_id"])
    check(answer, 1)
    print(f"one {big_mib} MiB file: {elapsed * 1000:.0f} ms, peak {peak / 1024:.1f} MiB, "
          f"{(peak - before) / 1024:.1f} MiB above the bridge before the restore (goal < 64)")
PY
