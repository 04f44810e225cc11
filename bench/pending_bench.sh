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

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bridge="${BRIDGE:-$here/build/bin/quorvane-bridge}"
[[ -x "$bridge" ]] || { echo "no bridge at $bridge: build first (scripts/test or cmake --build build)" >&2; exit 1; }
files="${QV_BENCH_FILES:-50000}"
plans="${QV_BENCH_PLANS:-200}"

work="$(mktemp -d "${TMPDIR:-/tmp}/qv-pending-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TEMP="$work/temp" LOCALAPPDATA="$work/local" QUORVANE_RULES_DIR="$work/rules"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
unset TMP APPDATA ProgramData SystemRoot USERPROFILE
mkdir -p "$TEMP/tree" "$LOCALAPPDATA" "$QUORVANE_RULES_DIR/windows"

cat >"$QUORVANE_RULES_DIR/windows/bench-tree.json" <<'JSON'
{"id": "bench-tree", "name": "Banc d'essai", "category": "systeme", "explanation": "arbre généré",
 "os": ["windows"], "risk": "faible", "requires_admin": false, "restorable": true,
 "action": {"type": "delete_files", "targets": [{"path": "%TEMP%\\tree"}]}}
JSON

PYTHONPATH="$here/bench" python3 - "$bridge" "$TEMP/tree" "$files" "$plans" <<'PY'
import json, os, subprocess, sys, time
from tree_lib import status_kib

bridge, tree = sys.argv[1], sys.argv[2]
files, plans = int(sys.argv[3]), int(sys.argv[4])

print(f"generating {files} small files in {files // 250} folders under {tree} ...", flush=True)
for i in range(files):
    folder = os.path.join(tree, f"d{i % max(1, files // 250):03d}")
    if i < max(1, files // 250):
        os.makedirs(folder)
    with open(os.path.join(folder, f"f{i:06d}.tmp"), "wb") as out:
        out.write(b"x" * (i % 97))

p = subprocess.Popen([bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
def call(cmd, args=None):
    p.stdin.write(json.dumps({"cmd": cmd, "args": args or {}}) + "\n")
    p.stdin.flush()
    return json.loads(p.stdout.readline())
def mib(field):
    return status_kib(p.pid, field) / 1024

call("list_rules")
idle = mib("VmRSS")
ids = []
start = time.monotonic()
for n in range(plans):
    answer = call("plan_rule", {"ruleId": "bench-tree"})
    if "ok" not in answer:
        sys.exit(f"plan_rule failed: {answer}")
    if answer["ok"]["eligible_count"] != files:
        sys.exit(f"plan of {answer['ok']['eligible_count']} items, {files} expected")
    ids.append(answer["ok"]["operation_id"])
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

oldest = call("quarantine_plan", {"operationId": ids[0]})
print(f"oldest plan answer    : {oldest.get('err', oldest)}")
newest = call("quarantine_plan", {"operationId": ids[-1]})
print(f"newest plan confirmed : {'ok' in newest and newest['ok']['quarantined'] == files}")
p.stdin.close()
p.wait()
PY
