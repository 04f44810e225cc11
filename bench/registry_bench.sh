#!/usr/bin/env bash
# Registry items through the command bridge, on a store of the benchmark's own:
#  1. 200,000 small values under one key: plan_rule, quarantine_plan and restore_op, each timed.
#     Goal: quarantine and restore each <= 30 s.
#  2. One 256 MiB binary value: plan_rule + quarantine_plan + restore_op in one bridge, timed, and
#     the bridge's peak resident size (VmHWM) against its size before the plan.
#     Goal: peak <= 64 MiB above that plus the value's size; plan + quarantine + restore <= 10 s.
#
# Each quarantined item's payload and entry line are made durable, and its export read back and
# checked, before the store commits its removal; a restore commits its writes before the payloads
# go. The store is filled by build/bin/quorvane-registry-seed (one transaction, not timed).
#
#   bench/registry_bench.sh
# Sizes (environment): QV_BENCH_REG_VALUES=200000 QV_BENCH_REG_MIB=256 (0 skips either part);
#   BRIDGE=path/to/quorvane-bridge SEED=path/to/quorvane-registry-seed for another build.
set -euo pipefail

bench_name=registry
source "$(dirname "${BASH_SOURCE[0]}")/tree_setup.sh"
seed="${SEED:-$here/build/bin/quorvane-registry-seed}"
[[ -x "$seed" ]] || { echo "no $seed: build first (cmake --build build)" >&2; exit 1; }
values="${QV_BENCH_REG_VALUES:-200000}"
mib="${QV_BENCH_REG_MIB:-256}"
unset TEMP  # registry items only: no folder is allowed
for name in many large; do
  bench_rule "bench-reg-$name" "registre généré" \
    "{\"type\": \"delete_registry_values\", \"keys\": [{\"hive\": \"HKCU\", \"path\": \"Software\\\\Bench\\\\$name\", \"values\": [\"*\"], \"recursive_subkeys\": false}]}"
done

PYTHONPATH="$here/bench" python3 - "$bridge" "$seed" "$values" "$mib" <<'PY'
import os, subprocess, sys

bridge, seed = sys.argv[1], sys.argv[2]
values, mib = int(sys.argv[3]), int(sys.argv[4])
from bridge_lib import Bridge, timed

def say(text):
    print(text, flush=True)

def run(rule, count):
    """Plan, quarantine and restore of one rule; seconds of each, the KiB before and the peak."""
    b = Bridge(bridge)
    b.call("list_quarantine")
    idle = b.kib("VmRSS")
    t_plan, planned = timed(lambda: b.call("plan_rule", {"ruleId": rule}))
    say(f"  ({rule}: plan {t_plan * 1000:.0f} ms)")
    if planned["eligible_count"] != count:
        sys.exit(f"plan of {rule}: {planned['eligible_count']} items, expected {count}")
    op = planned["operation_id"]
    t_quarantine, taken = timed(lambda: b.call("quarantine_plan", {"operationId": op}))
    say(f"  ({rule}: quarantine {t_quarantine * 1000:.0f} ms)")
    if taken["quarantined"] != count:
        sys.exit(f"only {taken['quarantined']} of {count} items quarantined")
    t_restore, restored = timed(lambda: b.call("restore_op", {"operationId": op}))
    if restored["restored"] != count or restored["errors"]:
        sys.exit(f"restore of {rule}: {restored['restored']} of {count}, errors {restored['errors'][:3]}")
    peak = b.kib("VmHWM")
    b.close()
    return t_plan, t_quarantine, t_restore, idle, peak

if values > 0:
    subprocess.run([seed, "values", "Software\\Bench\\many", str(values)], check=True)
    os.sync()
    t_plan, t_q, t_r, _, _ = run("bench-reg-many", values)
    say(f"{values} registry values")
    say(f"  plan_rule       : {t_plan * 1000:8.0f} ms")
    say(f"  quarantine_plan : {t_q * 1000:8.0f} ms  (goal <= 30000)")
    say(f"  restore_op      : {t_r * 1000:8.0f} ms  (goal <= 30000)")

if mib > 0:
    subprocess.run([seed, "large", "Software\\Bench\\large", str(mib)], check=True)
    os.sync()
    t_plan, t_q, t_r, idle, peak = run("bench-reg-large", 1)
    above = (peak - idle) / 1024 - mib
    total = t_plan + t_q + t_r
    say(f"one {mib} MiB registry value")
    say(f"  plan_rule       : {t_plan * 1000:8.0f} ms")
    say(f"  quarantine_plan : {t_q * 1000:8.0f} ms")
    say(f"  restore_op      : {t_r * 1000:8.0f} ms")
    say(f"  all three       : {total * 1000:8.0f} ms  (goal <= 10000)")
    say(f"  peak {peak / 1024:.1f} MiB, idle {idle / 1024:.1f} MiB: {above:.1f} MiB above idle plus the value (goal <= 64)")
PY
