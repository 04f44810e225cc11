#!/usr/bin/env bash
# Scan and plan of one rule over a generated tree of 200,000 files in 2,000 folders, timed side by
# side with `du -s --apparent-size` and `find -type f` (warm cache, median of several runs), with
# the plan's peak memory. Goals: scan within 1.0x du, plan within 1.2x du.
#
#   bench/scan_bench.sh [runs]        (BRIDGE=path/to/quorvane-bridge to use another build)
set -euo pipefail

runs="${1:-7}"
bench_name=scan
source "$(dirname "${BASH_SOURCE[0]}")/tree_setup.sh"
mkdir -p "$TEMP/tree"

echo "generating 200,000 files in 2,000 folders under $TEMP/tree ..."
python3 - "$TEMP/tree" <<'PY'
import os, sys
root = sys.argv[1]
blob = b"x" * 4096
for a in range(20):
    for b in range(100):
        folder = os.path.join(root, f"a{a:02d}", f"b{b:03d}")
        os.makedirs(folder)
        for f in range(100):
            with open(os.path.join(folder, f"f{f:03d}.tmp"), "wb") as out:
                out.write(blob[: (a * 7 + b * 13 + f * 31) % 4097])
PY

files_rule tree

scan_request='{"cmd":"scan_all","args":{}}'
plan_request='{"cmd":"plan_rule","args":{"ruleId":"bench-tree"}}'

# Milliseconds taken by one run of the command (output discarded).
time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
run_du() { du -s --apparent-size "$TEMP/tree"; }
run_find() { find "$TEMP/tree" -type f; }
run_scan() { printf '%s\n' "$scan_request" | "$bridge"; }
run_plan() { printf '%s\n' "$plan_request" | "$bridge"; }

# Check the answers once (and warm the cache).
run_du >/dev/null; run_find >/dev/null
scan_answer="$(run_scan)"
plan_answer="$(run_plan)"
echo "scan answer: ${scan_answer:0:160}"
echo "plan answer: ${plan_answer:0:160}"
grep -q '"files":200000' <<<"$scan_answer" || { echo "unexpected scan answer" >&2; exit 1; }
grep -q '"eligible_count":200000' <<<"$plan_answer" || { echo "unexpected plan answer" >&2; exit 1; }

declare -a du_t find_t scan_t plan_t
for ((i = 0; i < runs; i++)); do
  # Interleaved so that every tool sees the same cache state.
  du_t+=("$(time_ms run_du)")
  find_t+=("$(time_ms run_find)")
  scan_t+=("$(time_ms run_scan)")
  plan_t+=("$(time_ms run_plan)")
done
du_ms=$(median "${du_t[@]}"); find_ms=$(median "${find_t[@]}")
scan_ms=$(median "${scan_t[@]}"); plan_ms=$(median "${plan_t[@]}")

# Peak resident memory of a bridge process that answers one plan_rule.
if [[ -x /usr/bin/time ]]; then
  peak_kib=$( { printf '%s\n' "$plan_request" | /usr/bin/time -v "$bridge" >/dev/null; } 2>&1 |
    awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
else
  coproc BRIDGE_PROC { "$bridge"; }
  printf '%s\n' "$plan_request" >&"${BRIDGE_PROC[1]}"
  read -r _ <&"${BRIDGE_PROC[0]}"
  peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$BRIDGE_PROC_PID/status")
  exec {BRIDGE_PROC[1]}>&-
  wait "$BRIDGE_PROC_PID" || true
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }'; }
echo
echo "median of $runs warm runs (ms):"
printf '  %-28s %6s\n' "du -s --apparent-size" "$du_ms" "find -type f" "$find_ms" \
  "scan_all (bridge)" "$scan_ms" "plan_rule (bridge)" "$plan_ms"
echo "ratios:"
echo "  scan / du   = $(ratio "$scan_ms" "$du_ms")   (goal <= 1.0)"
echo "  scan / find = $(ratio "$scan_ms" "$find_ms")"
echo "  plan / du   = $(ratio "$plan_ms" "$du_ms")   (goal <= 1.2)"
echo "plan peak memory: ${peak_kib} KiB ($(awk -v k="$peak_kib" 'BEGIN {printf "%.1f", k / 1024}') MiB) for 200,000 items"
