#!/usr/bin/env bash
# Download marks (the Zone.Identifier stream, here the extended attribute user.Zone.Identifier)
# through the command bridge: for M marks on M files in 20 folders under %TEMP%, plan_rule and
# quarantine_plan of a "remove_ads" rule, each timed, then restore_op. For M = 1,000, 2,000 and
# 4,000, the quarantine's time per mark and the growth from one size to twice it.
# Goal: linear, the quarantine of twice the marks <= 2.2x the time.
#
#   bench/marks_bench.sh
# Sizes (environment): QV_BENCH_MARKS="1000 2000 4000" (quick: "500 1000 2000");
#   BRIDGE=path/to/quorvane-bridge to use another build.
set -euo pipefail

bench_name=marks
source "$(dirname "${BASH_SOURCE[0]}")/tree_setup.sh"
bench_rule bench-marks "marques générées" \
  '{"type": "remove_ads", "targets": [{"path": "%TEMP%\\marks", "recursive": true}]}'
if [[ "${QV_BENCH_QUICK:-0}" == 1 ]]; then counts="${QV_BENCH_MARKS:-500 1000 2000}"; else counts="${QV_BENCH_MARKS:-1000 2000 4000}"; fi

PYTHONPATH="$here/bench" python3 - "$bridge" "$work" $counts <<'PY'
import os, shutil, sys

bridge, work = sys.argv[1], sys.argv[2]
counts = [int(n) for n in sys.argv[3:]]
marks = os.path.join(work, "temp", "marks")
MARK = b"[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://example.org/download/file.bin\r\n"

from bridge_lib import Bridge, timed

def make_marks(n):
    for i in range(n):
        folder = os.path.join(marks, f"d{i % 20:02d}")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"download{i:05d}.bin")
        with open(path, "wb") as out:
            out.write(b"x" * 100)
        os.setxattr(path, "user.Zone.Identifier", MARK)
    os.sync()

times = {}
for n in counts:
    make_marks(n)
    b = Bridge(bridge)
    t_plan, planned = timed(lambda: b.call("plan_rule", {"ruleId": "bench-marks"}))
    if planned["eligible_count"] != n:
        sys.exit(f"plan of {planned['eligible_count']} marks, {n} expected")
    t_quarantine, taken = timed(lambda: b.call("quarantine_plan", {"operationId": planned["operation_id"]}))
    if taken["quarantined"] != n:
        sys.exit(f"only {taken['quarantined']} of {n} marks quarantined")
    t_restore, restored = timed(lambda: b.call("restore_op", {"operationId": planned["operation_id"]}))
    b.close()
    if restored["restored"] != n or restored["errors"]:
        sys.exit(f"restore of the marks: {restored['restored']} of {n}, errors {restored['errors'][:3]}")
    times[n] = t_quarantine
    print(f"marks {n}: plan {t_plan * 1000:6.0f} ms, quarantine {t_quarantine * 1000:6.0f} ms "
          f"({t_quarantine * 1e6 / n:.0f} us per mark), restore {t_restore * 1000:6.0f} ms", flush=True)
    shutil.rmtree(os.path.join(work, "local", "Quorvane", "quarantine"))
    shutil.rmtree(marks)
    os.sync()

for small, large in zip(counts, counts[1:]):
    growth = times[large] / times[small]
    print(f"marks: quarantine of {large} / quarantine of {small}: {growth:.2f} "
          f"(linear {large / small:.1f}; goal <= {1.1 * large / small:.1f})")
PY
