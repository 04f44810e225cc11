#!/usr/bin/env bash
# Restore through the command bridge (restore_op), in four parts, each timed in the same run
# against its reference:
# 1. a quarantined tree (20,000 files of 1 KiB to 1 MiB, about 2 GiB) against `cp -a` of the same
#    tree. Goal: ratio <= 1.0.
# 2. a durable copy: 5,000 files of long-tailed sizes (about 33 MB) against `cp -a` of copies of
#    them, `sync -f` of the result and `rm -rf` of the copies, which is what a restore does (its
#    places flushed, its payloads deleted). Goal: ratio <= 0.5.
# 3. scale: the restore of 200,000 small files against the quarantine that made it, then the same
#    with twice the files. Goals: restore <= quarantine; restore of 2x the files <= 2.2x the time.
# 4. the peak memory of restoring one 2 GiB file. Goal: under 64 MiB above the bridge's size
#    before the restore.
# The quarantines are made through the bridge too (plan_rule + quarantine_plan) and are timed only
# in part 3.
#
# The restore opens each payload, writes it beside its place, reads it back for its digest, moves
# it in, makes each group of places durable, records the group in the operation's progress log and
# then deletes its payloads. Both sides read a source that was just written (warm cache). The time
# of `rm -rf` of the peer's copy is printed beside the first ratio for scale.
#
#   bench/restore_bench.sh
# Sizes (environment): QV_BENCH_FILES=20000 QV_BENCH_MIN_KIB=1 QV_BENCH_MAX_KIB=1024
#   QV_BENCH_TOTAL_MIB=2048 (part 1; QV_BENCH_FILES=0 skips it), QV_BENCH_DURABLE_FILES=5000
#   and QV_BENCH_DURABLE_RUNS=5 (part 2, medians of the runs; 0 files skips it),
#   QV_BENCH_SCALE_FILES=200000 (part 3; 20000 with QV_BENCH_QUICK=1; 0 skips it),
#   QV_BENCH_BIG_MIB=2048 (part 4; 0 skips it); BRIDGE=path/to/quorvane-bridge to use another
#   build. Quick run:
#   QV_BENCH_FILES=2000 QV_BENCH_TOTAL_MIB=200 QV_BENCH_BIG_MIB=256 QV_BENCH_SCALE_FILES=20000 bench/restore_bench.sh
set -euo pipefail

bench_name=restore
source "$(dirname "${BASH_SOURCE[0]}")/tree_setup.sh"
tree_sizes 20000 2048 2048
files_rule tree
files_rule big

durable_files="${QV_BENCH_DURABLE_FILES:-5000}"
if [[ "${QV_BENCH_QUICK:-0}" == 1 ]]; then scale_files="${QV_BENCH_SCALE_FILES:-20000}"; else scale_files="${QV_BENCH_SCALE_FILES:-200000}"; fi

PYTHONPATH="$here/bench" python3 - "$bridge" "$work" "$files" "$min_kib" "$max_kib" "$total_mib" "$big_mib" \
  "$durable_files" "$scale_files" "${QV_BENCH_DURABLE_RUNS:-5}" <<'PY'
import os, shutil, subprocess, sys, time

bridge, work = sys.argv[1], sys.argv[2]
files, min_kib, max_kib, total_mib, big_mib, durable_files, scale_files, durable_runs = map(int, sys.argv[3:11])
temp = os.path.join(work, "temp")
tree = os.path.join(temp, "tree")

from bridge_lib import Bridge, quarantine, timed
from tree_lib import big_file, generate, generate_spread, sizes

def clear_quarantine():
    shutil.rmtree(os.path.join(work, "local", "Quorvane", "quarantine"), ignore_errors=True)
    os.sync()

def restore(operation_id):
    """(seconds, answer, KiB before the restore, peak KiB) in a fresh bridge."""
    b = Bridge(bridge)
    b.call("list_quarantine")
    before = b.kib("VmHWM")
    start = time.monotonic()
    answer = b.call("restore_op", {"operationId": operation_id})
    elapsed = time.monotonic() - start
    peak = b.kib("VmHWM")
    b.close()
    return elapsed, answer, before, peak

def check(answer, expected):
    if answer["restored"] != expected or answer["errors"] or answer["conflicts"]:
        sys.exit(f"restore incomplete: {answer['restored']} of {expected}, "
                 f"{len(answer['errors'])} errors, {len(answer['conflicts'])} conflicts")

def quarantine_all(rule_id, expected):
    """(seconds, answer) of the quarantine of every file of the rule; stops the run if one is left."""
    elapsed, stored = timed(lambda: quarantine(bridge, rule_id))
    if stored["quarantined"] != expected:
        sys.exit(f"only {stored['quarantined']} of {expected} files quarantined")
    os.sync()
    return elapsed, stored

if files > 0:
    generate_spread(tree, files, min_kib, max_kib, total_mib)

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

    _, stored = quarantine_all("bench-tree", files)
    ours, answer, _, _ = restore(stored["operation_id"])
    check(answer, files)
    print(f"cp -a   : {peer * 1000:8.0f} ms")
    print(f"restore : {ours * 1000:8.0f} ms  ({answer['restored']} files)")
    print(f"ratio   : {ours / peer:8.2f}  (goal <= 1.0)")
    print(f"rm -rf of the copy, for scale: {deleting * 1000:.0f} ms")
    clear_quarantine()
    shutil.rmtree(tree)

if durable_files > 0:
    # Long-tailed sizes from 1 KiB to 1 MiB averaging 6.6 KiB: about 33 MB for 5,000 files. Both
    # sides run `durable_runs` times, one after the other, and the medians are compared: deleting
    # files that were made durable waits on the device, whose speed moves with everything else the
    # machine does.
    generate(tree, sizes(durable_files, 1024, 1 << 20, 6.6 * 1024))
    os.sync()
    peers, ours_runs = [], []
    for _ in range(durable_runs):
        copies = os.path.join(work, "copies")
        subprocess.run(["cp", "-a", tree, copies], check=True)
        os.sync()
        placed = os.path.join(work, "placed")
        start = time.monotonic()
        subprocess.run(["cp", "-a", copies, placed], check=True)
        subprocess.run(["sync", "-f", placed], check=True)
        subprocess.run(["rm", "-rf", copies], check=True)
        peers.append(time.monotonic() - start)
        shutil.rmtree(placed)
        os.sync()
        _, stored = quarantine_all("bench-tree", durable_files)
        ours, answer, _, _ = restore(stored["operation_id"])
        check(answer, durable_files)
        ours_runs.append(ours)
        clear_quarantine()  # the restore put the tree back for the next run
    peer, ours = sorted(peers)[len(peers) // 2], sorted(ours_runs)[len(ours_runs) // 2]
    print(f"{durable_files} files, cp -a + sync -f + rm -rf : {peer * 1000:8.0f} ms  (runs: "
          + ", ".join(f"{t * 1000:.0f}" for t in peers) + ")")
    print(f"{durable_files} files, restore_op               : {ours * 1000:8.0f} ms  (runs: "
          + ", ".join(f"{t * 1000:.0f}" for t in ours_runs) + ")")
    print(f"{durable_files} files, durable ratio            : {ours / peer:8.2f}  (goal <= 0.5)")
    shutil.rmtree(tree)

if scale_files > 0:
    times = {}
    for n in (scale_files, 2 * scale_files):
        generate(tree, [1024 + (i * 7919) % 3072 for i in range(n)])
        os.sync()
        q_time, stored = quarantine_all("bench-tree", n)
        r_time, answer, _, _ = restore(stored["operation_id"])
        check(answer, n)
        times[n] = r_time
        print(f"scale {n} files: quarantine {q_time * 1000:8.0f} ms, restore {r_time * 1000:8.0f} ms, "
              f"restore / quarantine {r_time / q_time:.2f} (goal <= 1.0)")
        clear_quarantine()
        shutil.rmtree(tree)
    print(f"scale: restore of {2 * scale_files} files / restore of {scale_files}: "
          f"{times[2 * scale_files] / times[scale_files]:.2f} (goal <= 2.2)")

if big_mib > 0:
    clear_quarantine()
    big_file(os.path.join(temp, "big", "one.bin"), big_mib)
    os.sync()
    _, stored = quarantine_all("bench-big", 1)
    elapsed, answer, before, peak = restore(stored["operation_id"])
    check(answer, 1)
    print(f"one {big_mib} MiB file: {elapsed * 1000:.0f} ms, peak {peak / 1024:.1f} MiB, "
          f"{(peak - before) / 1024:.1f} MiB above the bridge before the restore (goal < 64)")
PY
