#!/usr/bin/env bash
# Pending dry runs left unconfirmed: one bridge answers `plan_rule` many times over a folder of
# many files and never confirms. Prints the bridge's resident size before, after the first plan
# (what one pending plan costs) and at the end, and its peak. Goal: peak <= 256 MiB for 200
# plans of a 50,000-file folder. The last plan is then confirmed, to show that the newest ones
# stay confirmable, after the first one, which must have been dropped.
#
#   bench/pending_bench.sh
# Sizes (environment): QV_BENCH_FILES=50000 QV_BENCH_PLANS=200;
#   BRIDGE=path/to/quorvane-bridge to use another build.
set -euo pipefail

bench_name=pending
source "$(dirname "${BASH_SOURCE[0]}")/tree_setup.sh"
files="${QV_BENCH_FILES:-50000}"
plans="${QV_BENCH_PLANS:-200}"
mkdir -p "$TEMP/tree"
files_rule tree

PYTHONPATH="$here/bench" python3 - "$bridge" "$TEMP/tree" "$files" "$plans" <<'PY'
import os, sys, time
from bridge_lib import Bridge

bridge, tree = sys.argv[1], sys.argv[2]
files, plans = int(sys.argv[3]), int(sys.argv[4])

print(f"generating {files} small files in {files // 250} folders under {tree} ...", flush=True)
for i in range(files):
    folder = os.path.join(tree, f"d{i % max(1, files // 250):03d}")
    if i < max(1, files // 250):
        os.makedirs(folder)
    with open(os.path.join(folder, f"f{i:06d}.tmp"), "wb") as out:
        out.write(b"x" * (i % 97))

b = Bridge(bridge)
def mib(field):
    return b.kib(field) / 1024

b.call("list_rules")
idle = mib("VmRSS")
ids = []
start = time.monotonic()
for n in range(plans):
    planned = b.call("plan_rule", {"ruleId": "bench-tree"})
    if planned["eligible_count"] != files:
        sys.exit(f"plan of {planned['eligible_count']} items, {files} expected")
    ids.append(planned["operation_id"])
    if n == 0:
        one = mib("VmRSS")
    if n == min(plans, 16) - 1:
        sixteen, at_sixteen = mib("VmRSS"), n + 1
elapsed = time.monotonic() - start
end, peak = mib("VmRSS"), mib("VmHWM")
print(f"bridge idle           : {idle:8.1f} MiB")
print(f"after one plan        : {one:8.1f} MiB")
if at_sixteen > 1:
    print(f"after {at_sixteen:3d} plans       : {sixteen:8.1f} MiB  "
          f"({(sixteen - one) / (at_sixteen - 1):.1f} MiB for each pending plan of {files} items)")
print(f"after {plans:3d} plans       : {end:8.1f} MiB  ({elapsed:.1f} s for the plans)")
print(f"peak memory           : {peak:8.1f} MiB  (goal <= 256)")

oldest = b.request("quarantine_plan", {"operationId": ids[0]})
print(f"oldest plan answer    : {oldest.get('err', oldest)}")
newest = b.request("quarantine_plan", {"operationId": ids[-1]})
print(f"newest plan confirmed : {'ok' in newest and newest['ok']['quarantined'] == files}")
b.close()
PY
